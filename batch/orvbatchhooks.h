// The trace hooks a batch run hangs on its mail connections and XML imports,
// shared by the run's delivery and its mail commands.
#pragma once

#include <string>

#include "net/blocksocket.h"

// The socket hooks of every mail connection of a batch run, at tlTrace.
void LogSocketStatusLote(TObject* sender, THookSocketReason reason, const std::string& value);
// At most 128 bytes of the data, folded to ASCII; data written during a login
// reaches it without its bytes and is traced by its length only.
void LogSocketDataLote(TObject* sender, bool writing, const void* buffer, int len);

// The message hook of the XML import: kind 0 message, 1 warning, 2 error.
void LogXmlImportLote(int kind, const std::string& message, const std::string& data);
