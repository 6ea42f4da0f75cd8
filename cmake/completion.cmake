# Writes a shell's completion from its template, with completions/names.awk
# in place of @NAMES_AWK@: the one source of the reader of the data file
# that the three completions share.
#   cmake -DTEMPLATE=... -DAWK=... -DOUTPUT=... [-DFISH=ON] -P completion.cmake
file(READ ${AWK} awk)
if(FISH)
  # Within fish's single quotes, a backslash and a quote are escaped.
  string(REPLACE "\\" "\\\\" awk "${awk}")
  string(REPLACE "'" "\\'" awk "${awk}")
elseif(awk MATCHES "'")
  message(FATAL_ERROR "${AWK} holds a single quote, which would end the shell's string")
endif()
file(READ ${TEMPLATE} text)
string(REPLACE "@NAMES_AWK@" "${awk}" text "${text}")
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
