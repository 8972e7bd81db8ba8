// The numbers (1 to 14) of the device-tree hand-over's messages on the
// console, in the order printed; other text is passed over.
#pragma once

#include <string>
#include <vector>

namespace boot_test {

std::vector<int> handover_messages(const std::string &console);

} // namespace boot_test
