// The stack-guard bracket of the stub's libfdt calls, on the host: the
// host's libfdt needs no attach, so the seam only keeps count, and a test
// can see that every attach was matched before the stub left.
#pragma once

namespace host_guard {

int depth();      // attaches not yet detached
int attaches();   // since reset()
void reset();

} // namespace host_guard
