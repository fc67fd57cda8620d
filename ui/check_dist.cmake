# Fails the page build when Vite wrote other files than the ones ui/CMakeLists.txt embeds.
string(REPLACE "," ";" expected "${EXPECTED}")
file(GLOB_RECURSE written RELATIVE "${DIST}" "${DIST}/*")
list(SORT expected)
list(SORT written)
if(NOT expected STREQUAL written)
  message(FATAL_ERROR "ui: the page build wrote\n  ${written}\nbut ui/CMakeLists.txt embeds\n  "
                      "${expected}\nUpdate UI_DIST_FILES in ui/CMakeLists.txt.")
endif()
