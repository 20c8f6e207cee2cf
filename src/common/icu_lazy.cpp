// ICU's common library, bound on first use: only international host names
// need it (url_host.cpp), and opening it at start maps ICU's data and costs
// each process its relocated tables (common/lazy_library.hpp).

#include <unicode/uidna.h>
#include <unicode/uvernum.h>

#include "common/lazy_library.hpp"

// The names are ICU's versioned ones (uidna_close_72 ...), as the header
// renames them.
#define PELKO_ICU_FUNCTIONS(X) \
  X(uidna_close)               \
  X(uidna_nameToASCII_UTF8)    \
  X(uidna_openUTS46)

#define PELKO_ICU_FUNCTION(name) PELKO_LAZY_FUNCTION(icu, name)

PELKO_LAZY_LIBRARY(icu, "libicuuc.so." PELKO_LAZY_STR(U_ICU_VERSION_MAJOR_NUM), PELKO_ICU_FUNCTIONS,
                   PELKO_ICU_FUNCTION)
