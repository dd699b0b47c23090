/*
 * Checks that Synchronized gives readers whole records while another thread rewrites them. The
 * writer always keeps Name's length equal to Width, so any snapshot that breaks that pairing was a
 * torn read.
 */
#include "base/synchronized.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace {

struct Record {
  std::string Name;
  int Width = 0;
};

TEST(Synchronized, ReadersNeverSeeAHalfWrittenRecord) {
  base::Synchronized<Record> rec(Record{"a", 1});
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      rec.Update([i](Record& r) {
        // For example, i = 51 writes two x's and a Width of 2.
        r.Name = std::string(static_cast<std::size_t>(i % 50 + 1), 'x');
        r.Width = i % 50 + 1;
      });
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const Record snap = rec.Snapshot();
    if (snap.Name != "a") {
      ASSERT_EQ(snap.Name.size(), static_cast<std::size_t>(snap.Width));
    }
    (void)rec.Get(&Record::Name);
  }
  writer.join();
}

}  // namespace
