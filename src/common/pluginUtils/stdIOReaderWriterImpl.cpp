/*
 * Wraps the process's standard input and output descriptors in new stream objects, one for each
 * call.
 */
#include "common/pluginUtils/stdIOReaderWriterImpl.h"

#include <unistd.h>

namespace pluginUtils {

std::shared_ptr<io::Reader> StandardIOReaderImpl::GetReader() const {
  return std::make_shared<io::FdReader>(STDIN_FILENO);
}

std::shared_ptr<io::Writer> StandardIOWriterImpl::GetWriter() const {
  return std::make_shared<io::FdWriter>(STDOUT_FILENO);
}

}  // namespace pluginUtils
