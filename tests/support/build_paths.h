#pragma once
// Where the tests find the source tree. The path is compiled into one small
// file, so that the other test files stay the same in every checkout and
// their compiled form can be shared between checkouts.

namespace pelorin::testing {
const char* SourceDir();
#ifdef _WIN32
// The Windows-built helper of the process tests (support/windows/tree_helper.cpp).
const char* WindowsTreeHelper();
#endif
}  // namespace pelorin::testing

#define PELORIN_SOURCE_DIR (::pelorin::testing::SourceDir())
