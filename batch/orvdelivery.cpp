/*
 * Sends a group of documents out of the batch by writing it to disk, or refuses it with an
 * exception. In the folder variant the three sending methods only turn their arguments into key
 * and value lines; WriteGroup does the rest, claiming a fresh numbered sub-folder, writing the
 * documents and then envio.txt. As envio.txt comes last, a folder without it holds a group that
 * was not finished. CreateDefaultDelivery picks the implementation at each call, so a factory
 * counts only for deliveries created after SetDeliveryFactory.
 */
#include "batch/orvdelivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "foundation/orvutilsbase.h"
#include "foundation/trace.h"

// A const at namespace scope is local to its source unless an extern declaration comes first, so
// these two need the header included above.
const char* const MailUnavailableText = "El envío por correo no está disponible en esta versión.";
const char* const FilingUnavailableText = "El archivo de documentos no está disponible en esta versión.";

// ---------------------------------------------------------------------------
// The refusing delivery
// ---------------------------------------------------------------------------

void TOrvUnavailableDelivery::SendEmail(const TOrvDeliveryContext&, const TOrvEmail&, const std::string&,
                                        const std::string&, const std::string&, const TStringList&,
                                        const TOrvDocumentList&) {
    // A plain Exception and not EDeliveryConnectionFailed: nothing was tried, so no server counts
    // as unreachable.
    throw Exception(MailUnavailableText);
}

void TOrvUnavailableDelivery::FileDocuments(const TOrvDeliveryContext&, const std::string&, const TStringList&,
                                            const TOrvDocumentList&) {
    throw Exception(FilingUnavailableText);
}

void TOrvUnavailableDelivery::SendErrorMail(const TOrvDeliveryContext&, const std::string&) {
    throw Exception(MailUnavailableText);
}

// ---------------------------------------------------------------------------
// The folder delivery
// ---------------------------------------------------------------------------

namespace {

// A name from the database names a file inside the group's folder only: its
// folder part is dropped, and what is left must be a plain name.
std::string BaseFileName(const std::string& name) {
    std::string base = name;
    // Both kinds of slash count on every platform: "C:\tmp\a.pdf" gives "a.pdf".
    size_t cut = base.find_last_of("/\\");
    if (cut != std::string::npos) base = base.substr(cut + 1);
    // "docs/" leaves an empty name, and "." or ".." would name a folder instead of a file.
    if (base.empty() || base == "." || base == "..") base = "Adjunto";
    return base;
}

// One line of envio.txt: line breaks inside a value are written as "\n" so a
// line stays one entry.
std::string EnvioLine(const std::string& key, const std::string& value) {
    std::string v;
    for (char c : value) {
        // Dropping the carriage return makes CR LF and a lone LF give the same single mark.
        if (c == '\r') continue;
        if (c == '\n')
            v += "\\n";
        else
            v += c;
    }
    return key + ": " + v + "\n";
}

// Exclusive bound: the last folder that can be made is 999999.
constexpr int MaxGroupNumber = 1000000;

// The highest group number among the folder's entries (0 when none).
int HighestGroupNumber(const std::string& folder) {
    int highest = 0;
    std::error_code ec;
    // A folder that cannot be opened gives a loop without entries; the check of ec after it keeps
    // that from passing for an empty folder, which would restart the numbers at 1.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        // Nine digits fit in an int, so stoi cannot overflow. Plain files count too, since they
        // block mkdir just as a folder does.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const int number = std::stoi(name);
        // A larger number is passed over; otherwise a single folder named 5000000 would leave no
        // number to give out.
        if (number < MaxGroupNumber) highest = std::max(highest, number);
    }
    if (ec) throw EInOutError("No se puede leer la carpeta de envíos " + folder + ": " + SysErrorMessage(ec.value()));
    return highest;
}

void WriteNewFile(const std::string& path, const std::string& bytes) {
    // O_EXCL makes the call fail when the path exists, so a file already there is never
    // overwritten. Mode 0600 keeps the content to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw EFCreateError("No se puede crear el fichero " + path + ": " + SysErrorMessage(errno));
    // The stream takes over the descriptor, which is why no close follows, not even for a failed
    // write.
    THandleStream out(fd, true);
    out.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace

TOrvFolderDelivery::TOrvFolderDelivery(std::string folder) : folder_(std::move(folder)) {}

std::string TOrvFolderDelivery::NewGroupFolder() {
    // The base folder is made with the first group, not in the constructor, so creating the
    // delivery touches no disk.
    if (!DirectoryExists(folder_) && !ForceDirectories(folder_))
        throw EInOutError("No se puede crear la carpeta de envíos " + folder_ + ": " + SysErrorMessage(errno));
    // The numbers go on from the highest one there, found once: trying them
    // from 1 for every group would cost each group all the groups before it.
    if (nextNumber_ == 0) nextNumber_ = HighestGroupNumber(folder_) + 1;
    // mkdir is the claim: two processes writing to one folder never share a
    // number, and one that lost a number to the other takes the next.
    for (; nextNumber_ < MaxGroupNumber; ++nextNumber_) {
        std::string number = IntToStr(nextNumber_);
        // Padded to four digits: 7 becomes "0007", while 12345 stays as it is.
        if (number.size() < 4) number = std::string(4 - number.size(), '0') + number;
        std::string path = IncludeTrailingPathDelimiter(folder_) + number;
        if (::mkdir(path.c_str(), 0700) == 0) {
            // Moved on before returning, so the next group does not begin by trying the folder
            // just made.
            ++nextNumber_;
            return path;
        }
        // Only a taken number leads to the next one. Another error, such as a missing permission,
        // would come back for each number up to the limit.
        if (errno != EEXIST)
            throw EInOutError("No se puede crear la carpeta de envíos " + path + ": " + SysErrorMessage(errno));
    }
    throw EInOutError("No se puede crear la carpeta de envíos en " + folder_ + ": no queda ningún número libre");
}

void TOrvFolderDelivery::WriteGroup(const std::vector<std::pair<std::string, std::string>>& lines,
                                    const TStringList& names, const TOrvDocumentList& docs) {
    const std::string dir = NewGroupFolder();
    std::string envio;
    for (const auto& [key, value] : lines) envio += EnvioLine(key, value);
    // Stops at the shorter list: three names with two documents write two files.
    for (int i = 0; i < names.Count() && i < static_cast<int>(docs.size()); ++i) {
        // Names may repeat (documents filed by type): a later one gets a number.
        std::string base = BaseFileName(names[i]);
        std::string file = base;
        // The suffix is put on the base name each time, so it does not pile up: three documents
        // "a.pdf" become "a.pdf", "a_1.pdf" and "a_2.pdf". "envio.txt" is kept free by name
        // because it does not exist yet at this point; a document called so becomes "envio_1.txt".
        for (int k = 1; FileExists(dir + "/" + file) || file == "envio.txt"; ++k)
            file = ChangeFileExt(base, "") + "_" + IntToStr(k) + ExtractFileExt(base);
        WriteNewFile(dir + "/" + file, docs[static_cast<size_t>(i)]->DataString());
        // Keeps the name as it was given beside the one on disk, as the two can differ.
        envio += EnvioLine("Adjunto " + IntToStr(i + 1), names[i] + " -> " + file);
    }
    WriteNewFile(dir + "/envio.txt", envio);
    Trace(tlInfo, "...envío escrito en " + dir);
}

void TOrvFolderDelivery::SendEmail(const TOrvDeliveryContext& context, const TOrvEmail& email, const std::string& from,
                                   const std::string& replyTo, const std::string& smtpServer, const TStringList& names,
                                   const TOrvDocumentList& docs) {
    // The server code is only written down as text and context.RunDB is not used. Empty values
    // still get their line.
    WriteGroup({{"Tipo", "email"},
                {"Lote", context.CodLote},
                {"Tarea", IntToStr(context.NroLinTarea)},
                {"Servidor", smtpServer},
                {"De", from},
                {"Contestar-a", replyTo},
                {"To", email.To},
                {"Cc", email.Cc},
                {"Bcc", email.Bcc},
                {"Asunto", email.Subject},
                {"Prefijo", email.BodyPrefix},
                {"Cuerpo", email.Body},
                {"Firma", email.Signature}},
               names, docs);
}

void TOrvFolderDelivery::FileDocuments(const TOrvDeliveryContext& context, const std::string& docType,
                                       const TStringList& names, const TOrvDocumentList& docs) {
    WriteGroup({{"Tipo", "documentos"},
                {"Lote", context.CodLote},
                {"Tarea", IntToStr(context.NroLinTarea)},
                {"Tipo de documento", docType}},
               names, docs);
}

void TOrvFolderDelivery::SendErrorMail(const TOrvDeliveryContext& context, const std::string& text) {
    // With both lists empty the group consists of envio.txt alone. "Tarea" holds the task's name
    // here, its line number in the other two kinds.
    WriteGroup({{"Tipo", "error"},
                {"Lote", context.CodLote},
                {"Tarea", context.TaskName},
                {"Servidor", context.SmtpServer},
                {"De", context.ErrorSender},
                {"To", context.ErrorRecipient},
                {"Asunto", "Error en el lote " + context.CodLote + ", tarea " + context.TaskName},
                {"Cuerpo", text}},
               TStringList(), TOrvDocumentList());
}

namespace {
TOrvDeliveryFactory& InstalledFactory() {
    // Created at the first call, so it is ready even when a static initialiser elsewhere installs
    // a factory.
    static TOrvDeliveryFactory factory;
    return factory;
}
}  // namespace

// The assignment takes no lock, so it belongs before threads that create deliveries are started.
void SetDeliveryFactory(TOrvDeliveryFactory factory) { InstalledFactory() = std::move(factory); }

std::unique_ptr<TOrvDelivery> CreateDefaultDelivery() {
    // The environment variable goes before an installed factory, so a run can be turned to a
    // folder without changing the program.
    std::string folder = GetEnvironmentVariable(DeliveryDirEnvVar);
    if (!folder.empty()) return std::make_unique<TOrvFolderDelivery>(folder);
    // Calling an empty std::function would throw bad_function_call, hence the test.
    if (InstalledFactory()) return InstalledFactory()();
    return std::make_unique<TOrvUnavailableDelivery>();
}
