# Joins the page's ES modules into the one application script the page loads.
# Each module's relative import lines are dropped: all modules share one module
# scope, so their top-level names are unique across the page.
#
#   cmake -DOUTPUT=<file> -DSOURCES=<a.js;b.js;...> -P bundle_page.cmake
if(NOT OUTPUT OR NOT SOURCES)
  message(FATAL_ERROR "bundle_page: OUTPUT and SOURCES are required")
endif()
set(bundle "")
foreach(source IN LISTS SOURCES)
  file(READ "${source}" text)
  # Drop import statements of sibling modules (one line each, possibly
  # continued over following lines up to the closing "from './x.js';").
  string(REGEX REPLACE "import[ \t\r\n]+{[^}]*}[ \t\r\n]+from[ \t]+'\\./[A-Za-z0-9_]+\\.js';[ \t]*\n" "" text "${text}")
  string(REGEX MATCH "from[ \t]+'\\./" leftover "${text}")
  if(leftover)
    message(FATAL_ERROR "bundle_page: ${source} has an import this bundler does not understand")
  endif()
  get_filename_component(name "${source}" NAME)
  string(APPEND bundle "// ---- ${name}\n${text}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${bundle}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
