# modelhost fmu finds its adapters without --adapters: a modelhost laid out as installed
# (<prefix>/bin/modelhost, the Linux adapters in <prefix>/lib/modelhost) packages a Linux FMU,
# and takes the win32 adapters from beside the given DLL (its build's bin/); each FMU carries
# exactly those files. The win32 part is skipped when that build is not there.
#   cmake -DMODELHOST=.. -DLIBRARY=<the .so> -DADAPTERS=<folder of the Linux adapters>
#         -DWIN32_BUILD=<the win32 build> -DWORK=<scratch folder> -P AdapterLookup.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/prefix/bin" "${WORK}/prefix/lib/modelhost")
file(COPY "${MODELHOST}" DESTINATION "${WORK}/prefix/bin")
file(COPY "${ADAPTERS}/modelhost-fmu-adapter.so" "${ADAPTERS}/modelhost-fmu3-adapter.so"
     DESTINATION "${WORK}/prefix/lib/modelhost")
set(program "${WORK}/prefix/bin/modelhost")

# package NAME EXPECTED-PLATFORMS ARGS...: runs modelhost fmu ARGS -o WORK/NAME.fmu from WORK
# and unpacks the FMU into WORK/NAME.
function(package name platforms)
  execute_process(COMMAND "${program}" fmu ${ARGN} -o "${WORK}/${name}.fmu" WORKING_DIRECTORY "${WORK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "binaries for ${platforms}\n")
    message(FATAL_ERROR "modelhost fmu ${ARGN}: exit ${rc}, expected binaries for ${platforms}:\n${out}${err}")
  endif()
  file(MAKE_DIRECTORY "${WORK}/${name}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${WORK}/${name}.fmu" WORKING_DIRECTORY "${WORK}/${name}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${WORK}/${name}.fmu does not unpack")
  endif()
endfunction()

function(expect_same entry file)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${WORK}/${entry}" "${file}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${entry} is not ${file}")
  endif()
endfunction()

package(installed linux64 "${LIBRARY}")
expect_same(installed/binaries/linux64/Brenvik.so "${ADAPTERS}/modelhost-fmu-adapter.so")
package(installed3 x86_64-linux "${LIBRARY}" --fmi 3)
expect_same(installed3/binaries/x86_64-linux/Brenvik.so "${ADAPTERS}/modelhost-fmu3-adapter.so")

set(dll "${WIN32_BUILD}/bin/Brenvik.dll")
if(NOT EXISTS "${dll}" OR NOT EXISTS "${WIN32_BUILD}/bin/modelhost-fmu-adapter.dll")
  message(STATUS "skipped: the win32 part: no ${dll} with its adapters (build the win32 preset)")
  return()
endif()
package(both "linux64, win32" "${LIBRARY}" "${dll}")
expect_same(both/binaries/win32/Brenvik.dll "${WIN32_BUILD}/bin/modelhost-fmu-adapter.dll")
expect_same(both/binaries/linux64/Brenvik.so "${ADAPTERS}/modelhost-fmu-adapter.so")
package(both3 "x86_64-linux, x86-windows" "${LIBRARY}" "${dll}" --fmi 3)
expect_same(both3/binaries/x86-windows/Brenvik.dll "${WIN32_BUILD}/bin/modelhost-fmu3-adapter.dll")
message(STATUS "the adapters found: installed layout, and the win32 ones beside ${dll}")
