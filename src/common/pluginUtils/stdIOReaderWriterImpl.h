#pragma once

#include <memory>

#include "common/io/io.h"

namespace pluginUtils {

/// The process's standard input as a stream: reads go straight to descriptor 0, with no buffer
/// or framing of their own. The descriptor is not owned (it is never closed here).
class StandardIOReaderImpl {
 public:
  std::shared_ptr<io::Reader> GetReader() const;
};

/// The process's standard output as a stream: every write goes straight to descriptor 1
/// (retrying short writes), unbuffered. The descriptor is not owned.
class StandardIOWriterImpl {
 public:
  std::shared_ptr<io::Writer> GetWriter() const;
};

}  // namespace pluginUtils
