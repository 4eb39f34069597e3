# Concatenates text files into one (the page's stylesheet).
#   cmake -DOUTPUT=<file> -DSOURCES=<a;b;...> -P concat_files.cmake
set(joined "")
foreach(source IN LISTS SOURCES)
  file(READ "${source}" text)
  string(APPEND joined "${text}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${joined}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
