# Fails when the emulation build (LIBRARY, listed with NM) defines a global function whose name lacks
# "_emulated": a body avx512_emulation.h does not rename yet.
execute_process(COMMAND "${NM}" --defined-only --extern-only "${LIBRARY}" OUTPUT_VARIABLE symbols
                COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[0-9a-f]+ T [^\n]+" strong "${symbols}")
set(unrenamed "")
foreach(line IN LISTS strong)
  if(NOT line MATCHES "_emulated")
    string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${line}")
    list(APPEND unrenamed "${name}")
  endif()
endforeach()
if(unrenamed)
  list(JOIN unrenamed "\n  " names)
  message(FATAL_ERROR "the emulated kernel bodies define names of the native ones (add them to "
                      "tests/cpp/kernels/avx512_emulation.h):\n  ${names}")
endif()
