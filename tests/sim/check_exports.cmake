# Checks that the shared library exports the C operations of bridge/vortan.h
# and nothing else. Run as: cmake -DNM=<nm> -DLIBRARY=<libvortan.so> -P check_exports.cmake
set(expected
  GPIO_ClearPin GPIO_ConfigIOPin GPIO_ReadPort GPIO_SetPin GPIO_SetPortInDir GPIO_SetPortOutDir
  I2C_FastXfer I2C_Open I2C_Reset
  QELVORTAN_Close QELVORTAN_Error QELVORTAN_GetDeviceInfo QELVORTAN_GetNumPorts
  QELVORTAN_GetVersion QELVORTAN_Open
  SPI_Open SPI_Reset SPI_Transfer)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; absolute version-node symbols are no exports.
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) (.+)$" AND NOT CMAKE_MATCH_1 STREQUAL "A")
    list(APPEND exported "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exports differ\n  expected: ${expected}\n  found:    ${exported}")
endif()
