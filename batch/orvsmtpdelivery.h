// The delivery of a batch run through the mail and file layer: a group's
// e-mail over the task's SMTP server record (with the task's inline pictures),
// documents filed by document type on a server, in a folder or in DOC_PERFIL,
// and the error mail. Refreshed OAuth 2.0 tokens are stored and committed on
// the run connection by the end of each step.
#pragma once

#include <string>

#include "batch/orvbatchhooks.h"
#include "batch/orvdelivery.h"

class TOrvSmtpDelivery : public TOrvDelivery {
public:
    void SendEmail(const TOrvDeliveryContext& context, const TOrvEmail& email, const std::string& from,
                   const std::string& replyTo, const std::string& smtpServer, const TStringList& names,
                   const TOrvDocumentList& docs) override;
    void FileDocuments(const TOrvDeliveryContext& context, const std::string& docType, const TStringList& names,
                       const TOrvDocumentList& docs) override;
    void SendErrorMail(const TOrvDeliveryContext& context, const std::string& text) override;
};

// The file name a filed document is stored under: its base name; empty, "."
// and ".." are refused.
std::string FilingFileName(const std::string& name);
