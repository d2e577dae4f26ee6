// The report tests' helpers (templates, PDF tools) serve the document tests too.
#include "tests/report/reporttest.cpp"  // NOLINT(bugprone-suspicious-include)
