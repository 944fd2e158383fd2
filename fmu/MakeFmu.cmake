# Packages an FMU with modelhost fmu: linux64 always, win32 too when WIN32_BUILD names the
# Windows build (then its library's DLL and the adapter DLL must be there).
#   cmake -DMODELHOST=.. -DLIBRARY=.. -DADAPTER=.. [-DWIN32_BUILD=..] -DOUTPUT=..
#         [-DWIN32_LIBRARY=<the DLL in the Windows build, default bin/Brenvik.dll>]
#         [-DWIN32_ADAPTER=<its adapter's file name>] [-DARGS=<more modelhost fmu arguments>] -P MakeFmu.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(bin "${ADAPTER}" DIRECTORY)
if(NOT WIN32_ADAPTER)
  set(WIN32_ADAPTER modelhost-fmu-adapter.dll)
endif()
if(NOT WIN32_LIBRARY)
  set(WIN32_LIBRARY bin/Brenvik.dll)
endif()
set(libraries "${LIBRARY}")
if(WIN32_BUILD)
  set(win32Adapter "${WIN32_BUILD}/bin/${WIN32_ADAPTER}")
  set(win32Library "${WIN32_BUILD}/${WIN32_LIBRARY}")
  foreach(file "${win32Adapter}" "${win32Library}")
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "${OUTPUT} is to carry win32 (-DBRENVIK_FMU_WIN32=ON), but ${file} is missing: "
                          "build the win32 preset first (cmake --preset win32 && cmake --build --preset win32)")
    endif()
  endforeach()
  # Beside this build's adapters too, for a library whose folder holds no adapter (a test fixture).
  file(COPY_FILE "${win32Adapter}" "${bin}/${WIN32_ADAPTER}" ONLY_IF_DIFFERENT)
  list(APPEND libraries "${win32Library}")
else()
  file(REMOVE "${bin}/${WIN32_ADAPTER}")
endif()
execute_process(COMMAND "${MODELHOST}" fmu ${libraries} ${ARGS} -o "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "modelhost fmu failed (${rc})")
endif()
