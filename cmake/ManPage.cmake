# Writes the manual page of kelmor-host from its --help text, so that the
# two never disagree: HOST (the executable), VERSION, OUTPUT.
execute_process(COMMAND ${HOST} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${HOST} --help failed: ${status}")
endif()
# roff: a backslash is written \e, and a line must not begin with a dot or an apostrophe.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "\n([.'])" "\n\\\\&\\1" help "${help}")
string(TIMESTAMP year "%Y")
file(WRITE ${OUTPUT}
".TH KELMOR-HOST 1 \"${year}\" \"kelmor ${VERSION}\" \"User Commands\"
.SH NAME
kelmor-host \\- run the Kelmor port library on a stand-in controller runtime
.SH SYNOPSIS
.B kelmor-host
[\\fIoptions\\fR]
.SH DESCRIPTION
The text below is what
.B kelmor-host --help
prints.
.PP
.nf
${help}.fi
.SH FILES
.TP
.I PREFIX/lib/kelmor/libkelmor.so
the port library the host loads without \\fB--library\\fR
.TP
.I PREFIX/share/doc/kelmor/examples/ports.reg
an example port map
.SH SEE ALSO
.I PREFIX/share/doc/kelmor/README.md
")
