// The library's text in tests: sent where the programs send it (errors and warnings to standard
// error, the rest to standard output), so that gtest's stream captures see it.
#pragma once

// Sets the library's print function for the rest of the test program.
void print_library_text_to_standard_streams();
