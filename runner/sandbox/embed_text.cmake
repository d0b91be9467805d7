# Writes the file IN as a C++ string_view constant kBootstrapJs in the header OUT.
file(READ ${IN} text)
file(WRITE ${OUT} "#pragma once\n#include <string_view>\ninline constexpr std::string_view kBootstrapJs = R\"JS(${text})JS\";\n")
