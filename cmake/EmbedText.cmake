# Writes a C++ source that holds one text file as a std::string_view constant.
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DHEADER=<include> -DNAMESPACE=<ns> -DSYMBOL=<name>
#         -P EmbedText.cmake
# Every byte becomes a hex escape, so the text needs no quoting and may hold anything.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_digits)
math(EXPR size "${hex_digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
# Lines of 32 bytes keep the source readable by tools.
string(REGEX REPLACE "((\\\\x[0-9a-f][0-9a-f]){32})" "\\1\"\n    \"" escaped "${escaped}")
get_filename_component(name "${INPUT}" NAME)
file(WRITE "${OUTPUT}"
  "// Generated from ${name} when the program is built; do not edit.\n"
  "#include \"${HEADER}\"\n\n"
  "namespace ${NAMESPACE} {\n\n"
  "const std::string_view ${SYMBOL}{\n    \"${escaped}\",\n    ${size}};\n\n"
  "}  // namespace ${NAMESPACE}\n")
