# `cmake --install` and `cpack -G DEB`. Natively, under the prefix:
#   bin/modelhost                                    the runner
#   <libdir>/libBrenvik.so                           the model library
#   lib/modelhost/modelhost-fmu{,3}-adapter.so       the FMU adapters (`modelhost fmu` looks here),
#                 modelhost-fmu{,3}-adapter.dll      with -DBRENVIK_FMU_WIN32=ON the win32 ones too
#   share/modelhost/web/                             the page of `modelhost serve` (the program
#                                                    serves its own embedded copy of it)
#   lib/python3/dist-packages/modelhost/             `import modelhost` (BRENVIK_PYTHON_INSTALL_DIR)
#   share/doc/modelhost/                             README.md, host/README.md, fmu/README.md
# The Windows build installs one folder, bin/: modelhost.exe, Brenvik.dll and the adapter DLLs,
# which need nothing but Windows' own KERNEL32 and msvcrt.
include(GNUInstallDirs)

if(WIN32)
  install(TARGETS modelhost Brenvik modelhost_fmu_adapter modelhost_fmu3_adapter
          RUNTIME DESTINATION bin LIBRARY DESTINATION bin)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME modelhost-${PROJECT_VERSION}-win32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

install(TARGETS modelhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS Brenvik LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(PROGRAMS ${CMAKE_BINARY_DIR}/bin/modelhost-fmu-adapter.so ${CMAKE_BINARY_DIR}/bin/modelhost-fmu3-adapter.so
        DESTINATION lib/modelhost)
if(BRENVIK_FMU_WIN32)
  install(PROGRAMS ${BRENVIK_WIN32_BUILD_DIR}/bin/modelhost-fmu-adapter.dll
                   ${BRENVIK_WIN32_BUILD_DIR}/bin/modelhost-fmu3-adapter.dll DESTINATION lib/modelhost)
endif()
set(web ${PROJECT_SOURCE_DIR}/web)
install(FILES ${web}/index.html ${web}/app.js ${web}/charts.js ${web}/style.css DESTINATION share/modelhost/web)
if(EXISTS ${web}/node_modules/uplot/dist/uPlot.esm.js)
  install(FILES ${web}/node_modules/uplot/dist/uPlot.esm.js ${web}/node_modules/uplot/dist/uPlot.min.css
                ${web}/node_modules/uplot/LICENSE DESTINATION share/modelhost/web/uplot OPTIONAL)
endif()
if(TARGET modelhost_python_package)
  set(BRENVIK_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
      "Where cmake --install puts the modelhost Python package, under the prefix")
  install(DIRECTORY ${CMAKE_BINARY_DIR}/python/modelhost DESTINATION ${BRENVIK_PYTHON_INSTALL_DIR}
          USE_SOURCE_PERMISSIONS PATTERN __pycache__ EXCLUDE)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/modelhost)
install(FILES ${PROJECT_SOURCE_DIR}/host/README.md DESTINATION share/doc/modelhost/host)
install(FILES ${PROJECT_SOURCE_DIR}/fmu/README.md DESTINATION share/doc/modelhost/fmu)

# The Debian package: its library dependencies from dpkg-shlibdeps, numpy for the module.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME modelhost)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Brenvik developers <brenvik@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "runner, FMU packager and Python module for model libraries of the slInit interface")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnuplot-nox, wine")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
