# Checks the import table of a built program (objdump -p): at load time it
# may import only libraries that Windows takes from the system folder
# whatever the program's folder holds. Those are the known DLLs (the list
# under HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of
# Windows 10 and 11), ntdll and kernelbase (loaded before any program's
# imports), and the common controls, which the program's manifest binds to
# the system's side-by-side copy. Anything else a planted file of the same
# name could stand in for, so the program loads it itself from the system
# folder. The mingw runtime libraries must be linked in, never imported.
#
# cmake -DOBJDUMP=<objdump> -DPROGRAM=<program> -P ImportTable.cmake
cmake_minimum_required(VERSION 3.20)
set(allowed
  advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32
  kernel32 msctf msvcrt normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi
  shcore shell32 shlwapi user32 wldap32 ws2_32
  ntdll kernelbase
  comctl32)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM}
  OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "no import table read from ${PROGRAM}")
endif()
set(unsafe)
foreach(line ${lines})
  string(REGEX REPLACE "^DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  string(REGEX REPLACE "\\.dll$" "" base "${lower}")
  message(STATUS "imports ${name}")
  if(NOT base IN_LIST allowed)
    list(APPEND unsafe ${name})
  endif()
endforeach()
if(unsafe)
  message(FATAL_ERROR "${PROGRAM} imports at load time libraries that a file beside it "
    "could stand in for: ${unsafe}")
endif()
