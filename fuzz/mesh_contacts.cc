// "contacts.json" texts: at most 64 records are read and at most 64 kept, whatever the
// file holds.
#include <cstdint>
#include <cstdlib>

#include "peers/discovery/contacts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veloran;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<json::Array> records = peers::discovery::read_file_text(text);
  if (!records.ok()) return 0;
  if (records->size() > peers::discovery::record_slots) std::abort();
  peers::discovery::Contacts contacts;
  for (const json::Value& record : *records) {
    std::string id;
    (void)contacts.learn(record, std::string(128, 'c'), std::string(128, '0'), {}, 1800000000, id);
  }
  if (contacts.records.size() > peers::discovery::record_slots) std::abort();
  return 0;
}
