// Prepares a test program to start an embedded interpreter.
#pragma once

namespace kxtest
{

// Points an interpreter started later in this process at the standard library and numpy of
// the interpreter the build used (PYTHONHOME, and numpy's folder in front of PYTHONPATH).
void embeddedPythonPrepare();

}  // namespace kxtest
