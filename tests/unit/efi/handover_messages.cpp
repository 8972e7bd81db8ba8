// The hand-over's messages by number, for the stub's tests and the fuzzer
// of the hand-over: nothing here needs GoogleTest.
#include "handover_messages.h"

namespace boot_test {

// Turns captured console text into the numbers of the known messages it contains, in printed order
// and with repeats kept. The text is cut at each CR LF, and a line counts only if it equals the
// "EFI stub: " prefix plus a whole message; other lines are skipped. Numbers are table positions
// from 1, so "Exiting boot services..." gives 8, and reordering the table renumbers them.
std::vector<int> handover_messages(const std::string &console)
{
    static const char *const texts[] = {
        "ERROR: Unable to retrieve UEFI memory map.",
        "ERROR: Failed to load device tree!",
        "ERROR: Ignoring DTB from command line.",
        "Using DTB from command line",
        "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
        "Using DTB from configuration table",
        "Generating empty DTB",
        "Exiting boot services...",
        "ERROR: Unable to allocate memory for new device tree.",
        "ERROR: Device Tree header not valid!",
        "ERROR: Truncated device tree! foo!",
        "ERROR: Unable to construct new device tree.",
        "ERROR: Exit boot services failed.",
        "ERROR: Failed to update FDT and exit boot services",
    };
    std::vector<int> numbers;
    size_t start = 0;
    while (start < console.size()) {
        size_t end = console.find("\r\n", start);
        if (end == std::string::npos)
            end = console.size();
        const std::string line = console.substr(start, end - start);
        // The bound is the table's length and must change with it.
        for (int i = 0; i < 14; i++) {
            if (line == std::string("EFI stub: ") + texts[i])
                numbers.push_back(i + 1);
        }
        // After an unterminated last line this passes the end, which stops the loop.
        start = end + 2;
    }
    return numbers;
}

} // namespace boot_test
