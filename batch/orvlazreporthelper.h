// Extensions of the report layer for the documents' stored designs: the CHR
// and ORD functions (code page 1252) for every report of the process, and
// TOrvLRHelper, which attaches to one report and adds the page-in-document
// counter "PAGEDOC#" and the picture commands CODIGOBARRA (QR, Micro QR, Aztec
// and Data Matrix symbols through zint) and LOAD (a picture file).
//
// LOAD reads only regular files of at most MaxLoadBytes inside the folders of
// ORVEL_REPORT_PICTURE_DIRS (":"-separated, default the executable's folder);
// relative names start at the first folder. Anything else prints the name
// followed by " no existe" and traces the reason as a warning.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/classes.h"
#include "foundation/variant.h"
#include "report/lrclass.h"

class TfrOrvFunctionLibrary : public TfrFunctionLibrary {
public:
    TfrOrvFunctionLibrary();
    void DoFunction(int FNo, const std::string& p1, const std::string& p2, const std::string& p3,
                    Variant& val) override;
    void UpdateDescriptions() override;
};

// Registers TfrOrvFunctionLibrary once for the process (TOrvLRHelper does it
// on creation too).
void RegisterOrvFunctionLibrary();

// The text of code 0..255 of code page 1252 in UTF-8, and back (-1 when the
// text is not one character of the code page).
std::string OrvChr1252(int code);
int OrvOrd1252(const std::string& ch);

class TOrvLRHelper : public TComponent {
public:
    static constexpr size_t MaxLoadBytes = 20u * 1024 * 1024;

    explicit TOrvLRHelper(TComponent* owner = nullptr);
    // CreateForReport.
    TOrvLRHelper(TComponent* owner, TfrReport* report);
    ~TOrvLRHelper() override;
    TOrvLRHelper(const TOrvLRHelper&) = delete;
    TOrvLRHelper& operator=(const TOrvLRHelper&) = delete;
    const char* ClassName() const noexcept override { return "TOrvLRHelper"; }

    TfrReport* FRReport() const { return m_report; }
    // Re-attaches: the old report gets its handlers back, the new one gets
    // ours in front of its own. The report must outlive the attachment.
    void SetFRReport(TfrReport* report);
    int PageDoc() const { return m_pageDoc; }

    // Resolves a LOAD file name against the picture folders; empty with the
    // reason in `why` when it may not be read.
    static std::string ResolvePictureFile(const std::string& name, std::string& why);

private:
    void DoBeginDoc();
    void DoBeginPage(int pageNo, TfrBandView* openedBy);
    void DoEndBand(TfrBandView* band);
    void DoEnterRect(TStringList& memo, TfrView* view);
    void DoGetValue(const std::string& name, Variant& value);
    void DrawBarcode(TfrPictureView& picture, const std::string& value, const std::string& type);
    void LoadPicture(TfrPictureView& picture, TStringList& memo, const std::string& value);

    TfrReport* m_report = nullptr;
    int m_pageDoc = 0;
    decltype(TfrReport::OnBeginDoc) m_oldBeginDoc;
    decltype(TfrReport::OnBeginPage) m_oldBeginPage;
    decltype(TfrReport::OnEndBand) m_oldEndBand;
    decltype(TfrReport::OnGetValue) m_oldGetValue;
    decltype(TfrReport::OnEnterRect) m_oldEnterRect;
};
