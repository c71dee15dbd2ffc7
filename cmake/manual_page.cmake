# cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DVERSION=... -DOUTPUT=... -P manual_page.cmake
# Writes the manual page OUTPUT of PROGRAM from its --help text with help2man. A program whose --help
# fails or says nothing fails the build instead of giving a page that documents an error message; the
# page is written under another name and renamed, so that a failed run leaves no page that looks up
# to date. The C locale keeps the page's text and date format the same on every machine, and a program
# that hangs (an MPI program that cannot start on its own) fails the build after a minute.
execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE status OUTPUT_VARIABLE help ERROR_VARIABLE help
                TIMEOUT 60)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (exit status ${status}), so its manual page cannot be made:\n${help}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C
                        ${HELP2MAN} --no-info --no-discard-stderr --version-string=${VERSION} --name=${NAME}
                        --output=${OUTPUT}.new ${PROGRAM}
                RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.new)
  message(FATAL_ERROR "help2man failed on ${PROGRAM} (exit status ${status})")
endif()
file(RENAME ${OUTPUT}.new ${OUTPUT})
