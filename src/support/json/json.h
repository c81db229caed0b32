#pragma once

// The JSON reading and writing rules shared by every message and file of the plugin:
//   Parse         first JSON value of a text into a document (parse.h)
//   ObjectReader  case-insensitive, strictly typed binding of object members to fields (reader.h)
//   AppendString  JSON string escaping, safe for HTML and JavaScript (escape.h)
//   Writer        compact or indented streaming writer (writer.h)

#include "support/json/escape.h"
#include "support/json/parse.h"
#include "support/json/reader.h"
#include "support/json/writer.h"
