// The delivery seam of the batch run: how a group of recipient rows leaves the
// thread (an e-mail, or documents filed by document type) and how a failure
// is mailed to the batch's error address. The batch thread keeps the frames
// of its steps (traces, checks, error policy) and hands the work to a
// TOrvDelivery; the mail and filing layer implements it later. This version
// brings one that refuses, one that writes every group to a folder, and the
// choice between them (ORVEL_DELIVERY_DIR).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/sysutils.h"

class TOrvDB;

// A delivery that could not reach its server: the run then sends no further
// e-mail (the batch thread's connection-failure flag).
ORV_DECLARE_EXCEPTION(EDeliveryConnectionFailed, Exception);

// The run connection and run values a delivery works with.
struct TOrvDeliveryContext {
    TOrvDB* RunDB = nullptr;  // the batch thread's own connection
    std::string CodLote;
    int32_t NroLinTarea = -1;
    std::string TaskName;
    int16_t SendRetries = 3;
    int32_t RetryInterval = 5;  // seconds
    std::string ErrorRecipient;
    std::string ErrorSender;
    std::string SmtpServer;  // the task's SMTP server code
};

// The e-mail of a group: texts, the ","-separated recipient lists and extra
// header lines.
struct TOrvEmail {
    std::string Subject;
    std::string BodyPrefix;
    std::string Body;
    std::string Signature;
    std::string To;
    std::string Cc;
    std::string Bcc;
    TStringList Headers;
};

// The documents of a group, index for index with their names.
using TOrvDocumentList = std::vector<std::unique_ptr<TMemoryStream>>;

class TOrvDelivery {
public:
    virtual ~TOrvDelivery() = default;
    // Sends the e-mail with the documents as attachments. Raises on failure;
    // EDeliveryConnectionFailed when the server could not be reached. The
    // server record (smtpServer) and the task's inline pictures
    // (QV_TAREA_EMAIL_IMAGENES of context.CodLote / NroLinTarea) are read
    // through context.RunDB by the mail layer.
    virtual void SendEmail(const TOrvDeliveryContext& context, const TOrvEmail& email, const std::string& from,
                           const std::string& replyTo, const std::string& smtpServer, const TStringList& names,
                           const TOrvDocumentList& docs) = 0;
    // Files the documents as documents of the type; each name is the row's
    // NRO_DOC, "=" and the file name. Raises on failure.
    virtual void FileDocuments(const TOrvDeliveryContext& context, const std::string& docType, const TStringList& names,
                               const TOrvDocumentList& docs) = 0;
    // Mails the text to the batch's error recipient from its error sender
    // (both in the context, never empty here). Raises on failure.
    virtual void SendErrorMail(const TOrvDeliveryContext& context, const std::string& text) = 0;
};

extern const char* const MailUnavailableText;    // "El envío por correo no está disponible en esta versión."
extern const char* const FilingUnavailableText;  // "El archivo de documentos no está disponible en esta versión."

// Refuses every delivery with the texts above.
class TOrvUnavailableDelivery : public TOrvDelivery {
public:
    void SendEmail(const TOrvDeliveryContext& context, const TOrvEmail& email, const std::string& from,
                   const std::string& replyTo, const std::string& smtpServer, const TStringList& names,
                   const TOrvDocumentList& docs) override;
    void FileDocuments(const TOrvDeliveryContext& context, const std::string& docType, const TStringList& names,
                       const TOrvDocumentList& docs) override;
    void SendErrorMail(const TOrvDeliveryContext& context, const std::string& text) override;
};

// Writes each delivery to a new numbered sub-folder (mode 0700) of a folder:
// the documents as files under their base names and "envio.txt" describing
// the delivery (kind, texts, recipients, document names), in UTF-8.
class TOrvFolderDelivery : public TOrvDelivery {
public:
    explicit TOrvFolderDelivery(std::string folder);
    void SendEmail(const TOrvDeliveryContext& context, const TOrvEmail& email, const std::string& from,
                   const std::string& replyTo, const std::string& smtpServer, const TStringList& names,
                   const TOrvDocumentList& docs) override;
    void FileDocuments(const TOrvDeliveryContext& context, const std::string& docType, const TStringList& names,
                       const TOrvDocumentList& docs) override;
    void SendErrorMail(const TOrvDeliveryContext& context, const std::string& text) override;
    const std::string& Folder() const { return folder_; }

private:
    // Makes the next free numbered sub-folder and returns its path.
    std::string NewGroupFolder();
    void WriteGroup(const std::vector<std::pair<std::string, std::string>>& lines, const TStringList& names,
                    const TOrvDocumentList& docs);
    std::string folder_;
    int nextNumber_ = 0;  // the number the next group tries; 0: not looked for yet
};

// The folder of TOrvFolderDelivery is a setting: this environment variable.
constexpr const char* DeliveryDirEnvVar = "ORVEL_DELIVERY_DIR";
// The delivery of a batch process: the folder one when ORVEL_DELIVERY_DIR is
// set, else the installed factory's, else the refusing one.
std::unique_ptr<TOrvDelivery> CreateDefaultDelivery();
// Installed by the program's entry (the mail layer lives above this folder's
// core); an empty factory restores the refusing default.
using TOrvDeliveryFactory = std::function<std::unique_ptr<TOrvDelivery>()>;
void SetDeliveryFactory(TOrvDeliveryFactory factory);
