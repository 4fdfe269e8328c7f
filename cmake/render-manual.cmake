# Renders the manual page as plain text for the Windows install, with Windows line ends:
#   cmake -DGROFF=<groff> -DINPUT=man/mapcarve.1 -DOUTPUT=mapcarve.txt -P render-manual.cmake
# grotty's -c -b -u leave out the overstrikes and escapes of bold and underlined text.
execute_process(
  COMMAND ${GROFF} -man -Tascii -rHY=0 -P-c -P-b -P-u ${INPUT}
  OUTPUT_VARIABLE text
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "groff could not render ${INPUT}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
