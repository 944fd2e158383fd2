# Packages bin/Brenvik.fmu with modelhost fmu: linux64 always, win32 when the Windows build
# has made Brenvik.dll and the adapter DLL.
#   cmake -DMODELHOST=.. -DLIBRARY=.. -DADAPTER=.. -DWIN32_BUILD=.. -DOUTPUT=.. -P MakeFmu.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(bin "${ADAPTER}" DIRECTORY)
set(win32Adapter "${WIN32_BUILD}/bin/modelhost-fmu-adapter.dll")
set(win32Library "${WIN32_BUILD}/bin/Brenvik.dll")
set(libraries "${LIBRARY}")
if(EXISTS "${win32Adapter}" AND EXISTS "${win32Library}")
  file(COPY_FILE "${win32Adapter}" "${bin}/modelhost-fmu-adapter.dll" ONLY_IF_DIFFERENT)
  list(APPEND libraries "${win32Library}")
else()
  file(REMOVE "${bin}/modelhost-fmu-adapter.dll")
  message(STATUS "No Windows build at ${WIN32_BUILD}: Brenvik.fmu carries linux64 only")
endif()
execute_process(COMMAND "${MODELHOST}" fmu ${libraries} -o "${OUTPUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "modelhost fmu failed (${rc})")
endif()
