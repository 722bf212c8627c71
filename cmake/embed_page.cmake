# Writes OUT, a C++ source that holds the report server's page (HTML) and its script (JS).
file(READ ${HTML} PAGE_HTML)
file(READ ${JS} PAGE_JS)
foreach(text PAGE_HTML PAGE_JS)
  string(FIND "${${text}}" ")PAGE\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${text} holds the raw string delimiter )PAGE\"")
  endif()
endforeach()
file(WRITE ${OUT} "// The report server's page, built in from tools/report/page.html and page.js.
#include \"web.h\"

namespace report {

std::string_view pageHtml() {
  static const char text[] = R\"PAGE(${PAGE_HTML})PAGE\";
  return std::string_view(text, sizeof text - 1);
}

std::string_view pageScript() {
  static const char text[] = R\"PAGE(${PAGE_JS})PAGE\";
  return std::string_view(text, sizeof text - 1);
}

}  // namespace report
")
