// The report: its template model (pages, bands and objects loaded from the
// XML template), the host's events and data sets, preparation into a PDF
// document and its export, and the registry of function libraries.
//
// Paper: a known paper code takes its size from the table; for the custom
// code 256 and for codes outside the table (printer-driver codes) the stored
// Width/Height are taken as points when both lie within 100..1500, as tenths
// of a millimetre when both lie within 1500..6000, and otherwise the report's
// DefaultPaper (A4 unless set) is used with a warning.
//
// Preparation draws straight into the PDF (the final pass), so memory stays
// flat whatever the page count; templates that print TOTALPAGES are always
// built in two passes. Unsupported template features fail preparation with
// "unsupported LazReport feature X in object N (page P)".
//
// Where this engine parts from the designer's one on purpose: a grouped list
// prints its master footer once per group, not once more at the end; NOT of
// a comparison result (1 or 0) is its logical negation; words wrap where
// pango breaks lines; a master list whose named data set is missing prints
// from the main data set with a warning; the begin-document event fires at
// the start of each pass. Horizontal lines keep their place in stretched
// bands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/classes.h"
#include "foundation/variant.h"
#include "report/lrcanvas.h"
#include "report/lrdset.h"
#include "report/lrpicture.h"
#include "report/lrutils.h"

enum TfrObjectType { gtMemo = 0, gtPicture = 1, gtBand = 2, gtSubReport = 3, gtLine = 4, gtAddIn = 10 };

enum TfrBandType {
    btReportTitle,
    btReportSummary,
    btPageHeader,
    btPageFooter,
    btMasterHeader,
    btMasterData,
    btMasterFooter,
    btDetailHeader,
    btDetailData,
    btDetailFooter,
    btSubDetailHeader,
    btSubDetailData,
    btSubDetailFooter,
    btOverlay,
    btColumnHeader,
    btColumnFooter,
    btGroupHeader,
    btGroupFooter,
    btCrossHeader,
    btCrossData,
    btCrossFooter,
    btChild,
    btNone
};

// Object flags.
constexpr unsigned flStretched = 0x0001;
constexpr unsigned flWordWrap = 0x0002;
constexpr unsigned flWordBreak = 0x0004;
constexpr unsigned flAutoSize = 0x0008;
constexpr unsigned flHideDuplicates = 0x0010;
constexpr unsigned flHideZeros = 0x0080;
constexpr unsigned flPictCenter = 0x0002;
constexpr unsigned flPictRatio = 0x0004;
// Band flags.
constexpr unsigned flBandNewPageAfter = 0x0002;
constexpr unsigned flBandPrintIfSubsetEmpty = 0x0004;
constexpr unsigned flBandPageBreak = 0x0008;
constexpr unsigned flBandOnFirstPage = 0x0010;
constexpr unsigned flBandOnLastPage = 0x0020;
constexpr unsigned flBandRepeatHeader = 0x0040;
constexpr unsigned flBandPrintChildIfNotVisible = 0x0100;
constexpr unsigned flBandKeepChild = 0x0200;

// Frame edges.
constexpr unsigned frbLeft = 1, frbTop = 2, frbRight = 4, frbBottom = 8;

class TfrPage;

class TfrView : public TObject {
public:
    const char* ClassName() const noexcept override { return "TfrView"; }
    virtual std::unique_ptr<TfrView> Clone() const = 0;

    std::string Name;
    std::string ViewClass;  // ClassName of the template
    int Typ = gtMemo;
    bool Visible = true;
    int x = 0, y = 0, dx = 100, dy = 100;
    unsigned Flags = 0;
    TColor FillColor = clWhite;
    double FrameWidth = 1;
    TColor FrameColor = clBlack;
    unsigned FrameBorders = 0;
    TfrFrameStyle FrameStyle = frsSolid;
    int Format = 0;
    std::string FormatStr;
    TStringList Memo;
    std::string Script;
    int GapX = 0, GapY = 0;
    std::string Tag;
    std::string URLInfo;
    TfrPage* Parent = nullptr;
    // A feature of the object that the engine leaves out (named at preparation).
    std::string Unsupported;
};

class TfrMemoView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrMemoView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrMemoView>(*this); }
    TfrFont Font;
    unsigned HighlightFontStyle = 0;  // 1 italic, 2 bold, 4 underline, 8 strike-out
    TColor HighlightFontColor = clBlack;
    TColor HighlightFillColor = clWhite;
    std::string HighlightStr;
    int Alignment = 0;  // 0 left, 1 right, 2 centre
    int Layout = 0;     // 0 top, 1 centre, 2 bottom
    bool Justify = false;
    int Angle = 0;
    int ParagraphGap = 0;
    int LineSpacing = 2;
    // The Adjust value scripts read and write.
    int Adjust() const;
    void SetAdjust(int a);
};

class TfrBandView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrBandView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrBandView>(*this); }
    TfrBandType BandType = btNone;
    std::string Condition;
    std::string DatasetStr;
    std::string Child;
};

class TfrPictureView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrPictureView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrPictureView>(*this); }
    TfrPicture Picture;
    std::string SharedName;
};

class TfrLineView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrLineView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrLineView>(*this); }
};

enum TfrShapeType { frstRectangle, frstRoundRect, frstEllipse, frstTriangle, frstDiagonal1, frstDiagonal2 };

class TfrShapeView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrShapeView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrShapeView>(*this); }
    int ShapeType = frstRectangle;
};

class TfrCheckBoxView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrCheckBoxView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrCheckBoxView>(*this); }
    bool Checked = false;
};

class TfrBarCodeView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrBarCodeView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrBarCodeView>(*this); }
    std::string BarType = "bcCode39";
    bool ShowText = true;
    bool CheckSum = true;
    double Zoom = 1;
    int Angle = 0;
};

// A memo in a rounded, shadowed box; drawn as a plain memo with its shadow.
class TfrRoundRectView : public TfrMemoView {
public:
    const char* ClassName() const noexcept override { return "TfrRoundRectView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrRoundRectView>(*this); }
    bool ShowGradian = false;
    TColor ShadowColor = 0x808080;
    int ShadowWidth = 6;
    bool RoundRect = true;
    int RoundRectCurve = 10;
};

// A view of a kind the engine does not draw (sub-reports, cross-tabs, dialog
// controls, unknown add-ins): kept so preparation can name it.
class TfrUnsupportedView : public TfrView {
public:
    const char* ClassName() const noexcept override { return "TfrUnsupportedView"; }
    std::unique_ptr<TfrView> Clone() const override { return std::make_unique<TfrUnsupportedView>(*this); }
    std::string Feature;
};

enum TfrLayoutOrder { loColumns, loRows };

class TfrPage {
public:
    std::string Name;
    std::string PageClass = "TfrPageReport";
    bool Visible = true;
    int Width = 0, Height = 0;
    int PgSize = frDefaultPaper;
    int MarginLeft = 0, MarginTop = 0, MarginRight = 0, MarginBottom = 0;
    bool Landscape = false;
    bool UseMargins = true;
    bool PrintToPrevPage = false;
    int ColCount = 1;
    int ColGap = 0;
    TfrLayoutOrder LayoutOrder = loColumns;
    std::string Script;
    std::vector<std::unique_ptr<TfrView>> Objects;
    int Index = 0;  // 0-based position in the report

    TfrView* FindObject(const std::string& name) const;
};

// A variable binding of the template (FVal).
struct TfrFValEntry {
    std::string Item;
    int Typ = 0;  // 0 not assigned, 1 field, 2 other, 3 expression
    int OtherKind = 0;
    std::string Dataset;
    std::string Field;
};

class TfrReport;

// A library of functions for expressions. The engine asks each registered
// library in turn; arguments come as unevaluated text.
class TfrFunctionLibrary {
public:
    virtual ~TfrFunctionLibrary() = default;
    // Upper-case function names; DoFunction gets the index into this list.
    std::vector<std::string> List;
    virtual void DoFunction(int FNo, const std::string& p1, const std::string& p2, const std::string& p3,
                            Variant& val) = 0;
    // Descriptions for a designer (name, category, description).
    virtual void UpdateDescriptions() {}
    struct Description {
        std::string Name, Category, Text;
    };
    std::vector<Description> Descriptions;

protected:
    void AddFunctionDesc(const std::string& name, const std::string& category, const std::string& description);
    // Evaluates a report expression in the context of the call being served.
    Variant Calc(const std::string& expr) const;

private:
    friend class TfrEngine;
    class TfrParser* parser_ = nullptr;
};

// Registration appends (at most 32 libraries); the registry owns them.
void frRegisterFunctionLibrary(std::unique_ptr<TfrFunctionLibrary> library);
void frUnRegisterFunctionLibrary(TfrFunctionLibrary* library);

class TfrExportFilter {
public:
    virtual ~TfrExportFilter() = default;
    virtual void Export(const TfrReport& report, TStream& stream) const = 0;
};

// Writes the prepared pages as PDF.
class TfrTNPDFExportFilter : public TfrExportFilter {
public:
    void Export(const TfrReport& report, TStream& stream) const override;
};

class TfrEngine;

class TfrReport : public TComponent {
public:
    explicit TfrReport(TComponent* owner = nullptr);
    ~TfrReport() override;
    TfrReport(const TfrReport&) = delete;
    TfrReport& operator=(const TfrReport&) = delete;
    const char* ClassName() const noexcept override { return "TfrReport"; }

    static constexpr int CurrentVersion = 31;
    static constexpr size_t MaxTemplateBytes = 64u * 1024 * 1024;
    static constexpr int MaxObjects = 100000;
    static constexpr int MaxPageDefs = 1000;

    // Events. The value callback answers names first; leaving `value`
    // unassigned (or an empty text) leaves the name to the engine.
    std::function<void(const std::string& name, Variant& value)> OnGetValue;
    // At the start of each pass (a two-pass build begins the document twice,
    // so page counters of the host restart with the pages that are kept).
    std::function<void()> OnBeginDoc;
    std::function<void()> OnEndDoc;
    // At the start of each output page (0-based), with the group header whose
    // new-page-after opened it, else nullptr.
    std::function<void(int pageNo, TfrBandView* openedBy)> OnBeginPage;
    std::function<void(int pageNo)> OnEndPage;
    std::function<void(TfrBandView* band)> OnBeginBand;
    std::function<void(TfrBandView* band)> OnEndBand;
    // Before a memo, picture, barcode or checkbox is filled; the host may change
    // the lines (then they print as given) or the object (pictures).
    std::function<void(TStringList& memo, TfrView* view)> OnEnterRect;
    std::function<void(const std::string& name, const std::string& p1, const std::string& p2, const std::string& p3,
                       Variant& value)>
        OnUserFunction;
    // Before a detail level runs for a new master record: the host restricts
    // the detail data set to it (the engine does not filter).
    std::function<void(TfrBandView* masterBand, int level)> OnMasterChanged;

    // Data sets found by name from the template (the adapter's or the wrapped
    // data object's name); the main one serves master bands without data set.
    TfrDataset* Dataset = nullptr;
    void AddDataset(TfrDataset* dataset);
    TfrDataset* FindDataset(const std::string& name) const;
    bool ShowProgress = false;
    int DefaultPaper = frDefaultPaper;
    int MaxPages = 20000;
    // Records printed over all data bands: bounds templates with huge virtual
    // data sets or bands without height.
    int64_t MaxRecords = 10000000;

    // Loading. Errors raise EfrLoadError whose text starts with the position.
    void LoadFromXMLStream(TStream& stream);
    void LoadFromXMLString(const std::string& xml);
    void LoadFromXMLFile(const std::string& fileName);
    // By extension: ".lrf" is XML; anything else is the binary format (refused).
    void LoadFromFile(const std::string& fileName);
    void Clear();

    // Builds the report (both passes when needed); false when nothing printable
    // was found. Errors while building raise EfrPrepareError.
    bool PrepareReport();
    // The prepared document.
    int PreparedPageCount() const { return preparedPages_; }
    const std::string& PdfData() const { return pdf_; }
    bool ExportTo(const TfrExportFilter& filter, const std::string& fileName) const;
    void ExportToStream(const TfrExportFilter& filter, TStream& stream) const;
    // Warnings of the last load and preparation (font substitutes, plain drawing).
    const std::vector<std::string>& Warnings() const { return warnings_; }
    void Warn(const std::string& text);

    // Template data.
    int Version = 0;
    std::string Title, Subject, KeyWords, Comments, ReportAutor;
    std::string Script;
    bool DoublePass = false;
    std::vector<std::unique_ptr<TfrPage>> Pages;
    std::vector<TfrFValEntry> FVal;
    std::string ParentVars;
    int DetailReportCount = 0;
    TfrView* FindObject(const std::string& name) const;

    // Variables set by scripts and the host (persist for the whole build).
    std::map<std::string, Variant> Variables;

    // While the report is being prepared (from its events and function
    // libraries): a data-set field named as in templates (`DS."FIELD"`,
    // `DS.FIELD`, or a field of the current band's data set), and the value of
    // an expression. Raise EfrPrepareError outside preparation.
    bool GetFieldValue(const std::string& name, Variant& value);
    Variant Calc(const std::string& expr);

private:
    friend class TfrEngine;
    TfrEngine* engine_ = nullptr;
    std::vector<TfrDataset*> datasets_;
    std::vector<std::string> warnings_;
    std::string pdf_;
    int preparedPages_ = 0;
};
