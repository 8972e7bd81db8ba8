// The TPM event log the fake TCG2 protocol keeps: a crypto-agile log that
// starts with its ID event, or a TCG 1.2 log, with the final-events
// table of the crypto-agile format; HashLogExtendEvent's checks of the
// event it is handed.
#include "fake_devices.h"
#include "fake_internal.h"

namespace fake {

namespace {

// Room for the log and for the final-events table; both stay where they
// are, as the firmware's do, so a test may hold pointers into them.
constexpr size_t log_capacity = 0x10000;

// Builds event records as byte vectors and stores them back to back in a fixed buffer, with
// offsets_ remembering where each starts. keep_log comes first: it picks the format, allocates the
// storage and, for the crypto-agile format, publishes the final-events table and logs the ID
// event. Later events, from a test or from Tcg2Log::extend, all go through Tcg2Log::append, which
// also copies them to the final-events table once log_read is set. Tcg2Log::answer hands out
// addresses inside the same buffer.
constexpr uint32_t no_action = 3;
constexpr uint32_t highest_pcr = 23;
constexpr uint32_t event_header_size = 14;

// Little-endian, low bytes first: put(v, 0x0102, 2) appends 02 then 01.
void put(std::vector<uint8_t> &v, uint32_t x, int bytes)
{
    for (int i = 0; i < bytes; i++)
        v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// The inverse of put, working from the highest byte down. Reading bytewise lets it take the
// unaligned fields of a packed event.
uint32_t get(const uint8_t *p, int bytes)
{
    uint32_t x = 0;
    for (int i = bytes - 1; i >= 0; i--)
        x = x << 8 | p[i];
    return x;
}

// TCG_PCR_EVENT of the crypto-agile format's first event: PCR 0,
// EV_NO_ACTION, a zero SHA-1 digest, a TCG_EfiSpecIDEventStruct.
std::vector<uint8_t> id_event(const std::vector<TpmBank> &banks)
{
    std::vector<uint8_t> data;
    // Fifteen characters and the terminating NUL fill the 16 bytes exactly.
    const char signature[16] = "Spec ID Event03";
    data.insert(data.end(), signature, signature + 16);
    put(data, 0, 4);                       // platformClass
    data.insert(data.end(), {0, 2, 0, 1}); // version 2.0, errata 0, UINT32 uintnSize
    put(data, static_cast<uint32_t>(banks.size()), 4);
    for (const TpmBank &b : banks) {
        put(data, b.algorithm, 2);
        put(data, b.digest_size, 2);
    }
    data.push_back(0); // vendorInfoSize

    // The data is built first because its size precedes it. Two banks give 16 + 4 + 4 + 4 + 2 * 4
    // + 1 = 37 bytes of data, and 69 with the 32-byte header.
    std::vector<uint8_t> e;
    put(e, 0, 4);
    put(e, no_action, 4);
    e.insert(e.end(), 20, 0);
    put(e, static_cast<uint32_t>(data.size()), 4);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

} // namespace

void FakeTcg2::keep_log(EFI_TCG2_EVENT_LOG_FORMAT format, std::vector<TpmBank> banks)
{
    kept_ = format;
    banks_ = std::move(banks);
    // Calling keep_log again releases the previous buffer, so addresses handed out earlier no
    // longer hold.
    log_ = std::make_unique<uint8_t[]>(log_capacity);
    log_used_ = 0;
    offsets_.clear();
    if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        return;
    final_ = std::make_unique<uint8_t[]>(log_capacity);
    final_used_ = 0;
    final_events()->Version = 1;
    final_events()->NumberOfEvents = 0;
    FakeFirmware::current().add_config_table(guid::tcg2_final_events, final_.get());
    // The ID event is logged before anyone can read the log.
    const bool read = log_read;
    // With log_read set, append would copy the ID event into the final-events table as well.
    log_read = false;
    Tcg2Log::append(*this, id_event(banks_));
    log_read = read;
}

std::vector<uint8_t> FakeTcg2::event_bytes(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data) const
{
    std::vector<uint8_t> e;
    put(e, pcr, 4);
    put(e, type, 4);
    // Crypto-agile events carry a digest per bank, each after its algorithm. Banks of 20 and 32
    // bytes make 12 + 22 + 34 + 4 = 72 bytes before the data; the TCG 1.2 form has a single
    // 20-byte digest and 32 bytes.
    if (kept_ == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
        put(e, static_cast<uint32_t>(banks_.size()), 4);
        for (size_t j = 0; j < banks_.size(); j++) {
            put(e, banks_[j].algorithm, 2);
            e.insert(e.end(), banks_[j].digest_size, digest_byte(j));
        }
    } else {
        e.insert(e.end(), 20, digest_byte(0));
    }
    put(e, static_cast<uint32_t>(data.size()), 4);
    e.insert(e.end(), data.begin(), data.end());
    return e;
}

void FakeTcg2::append_event(uint32_t pcr, uint32_t type, const std::vector<uint8_t> &data)
{
    Tcg2Log::append(*this, event_bytes(pcr, type, data));
}

void FakeTcg2::append_raw(const std::vector<uint8_t> &event)
{
    // The bytes are stored unchecked, so they need not match the kept format.
    Tcg2Log::append(*this, event);
}

EFI_TCG2_FINAL_EVENTS_TABLE *FakeTcg2::final_events() const
{
    if (kept_ != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)
        return nullptr;
    return reinterpret_cast<EFI_TCG2_FINAL_EVENTS_TABLE *>(final_.get());
}

void Tcg2Log::append(FakeTcg2 &t, const std::vector<uint8_t> &event)
{
    // An event that does not fit is dropped whole, leaving the log ending on a complete event.
    if (t.log_ == nullptr || t.log_used_ + event.size() > log_capacity) {
        FakeFirmware::current().note("an event for a TPM log that is not kept or is full");
        return;
    }
    std::memcpy(t.log_.get() + t.log_used_, event.data(), event.size());
    // Recorded before log_used_ advances, so it is the event's start.
    t.offsets_.push_back(t.log_used_);
    t.log_used_ += event.size();
    EFI_TCG2_FINAL_EVENTS_TABLE *final_table = t.final_events();
    if (final_table == nullptr || !t.log_read)
        return;
    // The 16 bytes are the table's Version and NumberOfEvents, which share the buffer with the
    // events.
    if (16 + t.final_used_ + event.size() > log_capacity) {
        FakeFirmware::current().note("the final-events table is full");
        return;
    }
    std::memcpy(final_table->Event + t.final_used_, event.data(), event.size());
    t.final_used_ += event.size();
    final_table->NumberOfEvents = final_table->NumberOfEvents + 1;
}

bool Tcg2Log::answer(FakeTcg2 &t, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *location,
                     EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated)
{
    // On false the outputs are untouched. Otherwise last is the start of the last event, not its
    // end: after a 69-byte ID event and one more, start + 69.
    if (t.log_ == nullptr || t.kept_ != format)
        return false;
    const uint64_t start = address_of(t.log_.get());
    *location = start;
    *last = t.offsets_.empty() ? 0 : start + t.offsets_.back();
    *truncated = 0;
    return true;
}

EFI_STATUS Tcg2Log::extend(FakeFirmware &f, FakeTcg2 &t, UINT64 flags, const EFI_TCG2_EVENT *event)
{
    const uint8_t *e = reinterpret_cast<const uint8_t *>(event);
    // The event is packed: Size at 0, then the 14-byte header at 4, so the data begins at 18.
    const uint32_t size = get(e, 4), header_size = get(e + 4, 4), version = get(e + 8, 2), pcr = get(e + 10, 4),
                   type = get(e + 14, 4);
    std::string fault;
    if (header_size != event_header_size)
        fault = "HeaderSize " + std::to_string(header_size);
    else if (version != 1)
        fault = "HeaderVersion " + std::to_string(version);
    else if (pcr > highest_pcr)
        fault = "PCRIndex " + std::to_string(pcr);
    else if (size < 4 + header_size)
        fault = "Size " + std::to_string(size);
    // Only the first fault found is reported.
    if (!fault.empty()) {
        f.note("HashLogExtendEvent refused an event with " + fault);
        return EFI_INVALID_PARAMETER;
    }
    // Size counts itself and the header, so 20 leaves two data bytes, 18 to 20. The check against
    // 4 + header_size keeps this range from running backwards.
    if (t.log_ != nullptr && !(flags & EFI_TCG2_EXTEND_ONLY))
        append(t, t.event_bytes(pcr, type, std::vector<uint8_t>(e + 4 + header_size, e + size)));
    return EFI_SUCCESS;
}

} // namespace fake
