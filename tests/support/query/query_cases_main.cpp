// tavoro-query-cases FILE.edn...: runs query case files and reports the failing cases.
#include "query_cases.hpp"

int main(int argc, char** argv) {
  return tavoro::testing::query_cases_main(argc, argv);
}
