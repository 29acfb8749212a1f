# cmake -DINPUT=page.html -DOUTPUT=page.cpp -P EmbedHtml.cmake
# Writes kestrava::page::kStationPageHtml, the file's bytes as one string,
# in raw-string pieces short enough for any compiler.
file(READ ${INPUT} html)
string(LENGTH "${html}" length)
set(pieces "")
set(at 0)
while(at LESS length)
  string(SUBSTRING "${html}" ${at} 4000 piece)
  string(APPEND pieces "R\"kestrava_html(${piece})kestrava_html\"\n")
  math(EXPR at "${at} + 4000")
endwhile()
file(WRITE ${OUTPUT} "// Made from station.html at build time; edit that file instead.\n"
                     "namespace kestrava::page {\n"
                     "extern const char* const kStationPageHtml;\n"
                     "const char* const kStationPageHtml =\n${pieces};\n"
                     "}  // namespace kestrava::page\n")
