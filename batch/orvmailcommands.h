// The two mail commands of the document scripts: ENVIAREMAILDIRECTO sends the
// confirmed messages of the direct e-mail queue (EMAIL_ENVIO_DIRECTO) through
// the company's SMTP server and records each sending in
// EMAIL_ENV_DIR_RESULTADOS; RECIBIREMAIL reads a mailbox into the mail tables
// and imports the XML files attached to its untreated messages by their
// stored schemas. Both work on the task connection and commit it as they go:
// what they did with a server (a message sent, a mailbox read) stays recorded
// whatever the task does afterwards.
#pragma once

#include <cstdint>
#include <string>

class TOrvDB;

// What the commands take from the batch run.
struct TMailCommandContext {
    TOrvDB* RunDB = nullptr;   // the run connection: server records, templates, tokens
    TOrvDB* TaskDB = nullptr;  // the task connection: the queue and mail tables
    std::string CodLote;
    std::string TaskName;
    bool FalloEnvioEsError = false;  // a failed queue row fails the command
    int16_t SendRetries = 3;
    int32_t RetryInterval = 5;  // seconds
    // The run's connection-failure flag: set when the SMTP server cannot be
    // reached; once set, nothing more is sent in the run.
    bool* ConnectionFailed = nullptr;
};

// Sends the due queue rows whose newest result row dates from fecha on
// ("yyyy-mm-dd"; empty: from 1900-01-01).
void EnviarEmailDirecto(const TMailCommandContext& context, const std::string& fecha);

// Reads the mailbox of the SERVIDOR record serverCode into the mail tables,
// then imports each XML part of its untreated messages through its stored
// schema: the file's rows are committed with the part's import mark, a file
// that fails leaves its mark ("ERROR: " and why) alone.
void LeerEmails(const TMailCommandContext& context, const std::string& serverCode);
