# Writes the release folder's desktop entry, com.fernhollow.kestrelon.desktop, naming the
# program and the icon by the folder being installed into. Run by cmake --install, with
# KESTRELON_ENTRY_TEMPLATE and KESTRELON_WM_CLASS set before it.
set(folder "${CMAKE_INSTALL_PREFIX}")
# A string value of a desktop entry escapes the backslash; Exec quotes the path and then
# escapes, inside the quotes, the double quote, the backquote, the dollar and the backslash
# (a second time, as Exec's value is itself a string).
string(REPLACE "\\" "\\\\" plain "${folder}")
set(quoted "${folder}")
string(REPLACE "\\" "\\\\\\\\" quoted "${quoted}")
string(REPLACE "\"" "\\\\\"" quoted "${quoted}")
string(REPLACE "`" "\\\\`" quoted "${quoted}")
string(REPLACE "$" "\\\\$" quoted "${quoted}")
set(KESTRELON_PROGRAM "${plain}/kestrelon-desktop")
set(KESTRELON_EXEC "\"${quoted}/kestrelon-desktop\"")
set(KESTRELON_ICON "${plain}/icons/128x128.png")
set(entry "$ENV{DESTDIR}${folder}/com.fernhollow.kestrelon.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${KESTRELON_ENTRY_TEMPLATE}" "${entry}" @ONLY)
