// The band engine: forms the output pages of a report from its template
// pages, data sets and the host's values, evaluating memo texts, scripts and
// aggregates, and draws them into the PDF canvas.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "report/lrcanvas.h"
#include "report/lrclass.h"
#include "report/lrintrp.h"
#include "report/lrpars.h"

// Min and Max start at 0, so a 0 there does not by itself tell an empty aggregate from one whose
// extreme is 0.
struct TfrAggregate {
    double Sum = 0;
    double Min = 0;
    double Max = 0;
    int64_t Count = 0;
    bool Any = false;
};

// Working state of one template band, made by BuildBands for one page in one pass. The pointers to
// other bands refer to entries of the engine's bands_, and View and Objects to the template, so
// nothing here may be kept past the next BuildBands.
struct TfrBand {
    TfrBandView* View = nullptr;
    TfrBandType Type = btNone;
    std::vector<TfrView*> Objects;  // y relative to the band
    // Null for a band without records of its own. Otherwise it points to a data set of the report
    // or to OwnDS.
    TfrDataset* DS = nullptr;
    // Set just when DatasetStr is a number; owns the virtual data set that DS then points to.
    std::unique_ptr<TfrUserDataset> OwnDS;
    TfrBand* Header = nullptr;
    TfrBand* Footer = nullptr;
    TfrBand* ChildBand = nullptr;
    // Set on group headers, null when the template has too few group footers.
    TfrBand* GroupFooter = nullptr;
    // Data bands of the same level below this one that have no data set themselves.
    std::vector<TfrBand*> Continuations;
    // 1 for master, 2 for detail, 3 for subdetail data; 0 for other bands.
    int Level = 0;
    int LineNo = 1;
    int LineThrough = 1;
    bool Printed = false;
    Variant LastValue;
    // Aggregate slots of this footer: aggregate text -> value; records seen.
    std::map<std::string, TfrAggregate> Aggs;
    int64_t Seen = 0;
    std::vector<TfrView*> AggregateMemos;
    std::map<const TfrView*, std::string> LastText;  // hide duplicates
    bool IsFooterKind() const;
    bool IsDataKind() const { return Type == btMasterData || Type == btDetailData || Type == btSubDetailData; }
};

// Acts as evaluator for the parser and as host for scripts, so both see the band, view and page
// being printed. That makes the members below shared state between printing and evaluation.
class TfrEngine : public TfrEvaluator, public TfrScriptHost {
public:
    explicit TfrEngine(TfrReport& report);
    ~TfrEngine() override;
    bool Run(std::string& pdf, int& pages);

    // TfrEvaluator
    Variant GetValue(const std::string& name, bool bracketed) override;
    bool CallFunction(const std::string& name, const std::vector<std::string>& args, Variant& result) override;
    // TfrScriptHost
    Variant Calc(const std::string& expr) override;
    bool FieldValue(const std::string& name, Variant& value) { return LookupField(name, value); }
    void Assign(const std::string& target, const Variant& value) override;

private:
    struct Prepared;

    void Pass(bool final);
    void FormPage(TfrPage& page, bool continuing);
    void BuildBands(TfrPage& page);
    void CheckUnsupported(TfrPage& page);

    void StartOutputPage();
    void NewPage(bool repeatHeaders);
    void NewColumnOrPage();
    void ShowPageFooter();
    // Bands of the page frame and overlays are called with fitTest false, as they have fixed
    // places.
    bool ShowBand(TfrBand* b, bool fitTest = true);
    bool ShowBandImpl(TfrBand* b, bool fitTest);
    void DrawOverlay();
    void DrawNoneObjects();
    void DataLoop(int level);
    void Flush();
    void AfterDataRecord(TfrBand* data);
    void ShowGroupHeaders(size_t from);
    bool NextWithGroups(TfrBand* b);
    void ResetAggregates(TfrBand* footer);

    // Objects of a band filled for this print.
    std::vector<Prepared> PrepareObjects(TfrBand* b, int& height);
    bool PrepareObject(TfrView& v, TfrBand* b, int& needed);
    std::string ExpandLine(const std::string& line);
    TfrTextBlock LayoutMemo(TfrMemoView& m);
    int MemoRequired(const TfrMemoView& m, const TfrTextBlock& b) const;
    void DrawMemoBlock(TfrMemoView& m, const TfrTextBlock& b, double x, double y);
    void DrawObject(TfrView& v, double ox, double oy, int bandHeight);
    void DrawPicture(TfrPictureView& p, double x, double y);
    void DrawShape(TfrShapeView& s, double x, double y);
    void DrawCheckBox(TfrCheckBoxView& c, double x, double y);
    void DrawBarCode(TfrBarCodeView& b, double x, double y);
    void DrawLineView(TfrLineView& l, double x, double y);
    void DrawFrame(TfrView& v, double x, double y);

    bool LookupField(const std::string& name, Variant& value, TfrDataset** ds = nullptr, std::string* field = nullptr);
    TfrDataset* DefaultDataset() const;
    bool SystemVariable(const std::string& upper, Variant& value);
    bool ObjectProperty(const std::string& name, Variant& value);
    Variant Aggregate(const std::string& fn, const std::vector<std::string>& args);
    TfrBand* FindDataBand(const std::string& name) const;
    const TfrScript& ScriptOf(const TfrView* v, const std::string& text);
    std::string Where() const;

    TfrReport& r_;
    TfrCanvas canvas_;
    TfrParser parser_;
    // Keyed by the address of the template's object and kept across pages and passes. A std::map
    // keeps the references handed out by ScriptOf valid while it grows.
    std::map<const void*, TfrScript> scripts_;

    // Build state.
    bool final_ = false;
    // Checked in Pass after each template page; the remaining ones are then skipped, but the
    // document is still closed.
    bool stop_ = false;
    int pageNo_ = 0;  // output pages started (PAGE# of the current one)
    int totalPages_ = 0;
    int pass1Pages_ = 0;
    TDateTime startTime_ = 0;
    TfrPage* page_ = nullptr;
    // Owns the bands of the current template page, including those without objects; the lists
    // below merely point into it.
    std::vector<std::unique_ptr<TfrBand>> bands_;
    // Indexed by band type, so btNone must stay the highest value. Bands without objects are left
    // out.
    std::vector<TfrBand*> byType_[btNone + 1];
    std::vector<TfrView*> noneObjects_;
    std::vector<TfrBand*> groups_;  // headers, outer first
    std::vector<TfrBand*> pending_;
    int deepest_ = 0;
    // Page size in points and in pixels; their ratio is the scale given to the canvas. Layout
    // coordinates are in pixels.
    double pageWpt_ = 0, pageHpt_ = 0;
    int pageWpx_ = 0, pageHpx_ = 0;
    int left_ = 0, top_ = 0, right_ = 0, bottom_ = 0;
    // curY_ is the cursor, curBottom_ the limit above the page footer, pageTopY_ the line below
    // the headers and columnTopY_ the line where a new column starts.
    int curY_ = 0, curBottom_ = 0, pageTopY_ = 0, columnTopY_ = 0;
    int column_ = 1, colWidth_ = 0;
    bool footerDrawn_ = true;
    // True while NewPage prints footers and headers, to stop it from calling itself.
    bool inPageFrame_ = false;
    bool newPageRequested_ = false;
    TfrBandView* pageOpener_ = nullptr;  // group header whose new-page-after runs
    bool anyPage_ = false;
    int current_ = 0;  // CURRENT#
    int groupOrdinal_ = 0;
    TfrBand* curBand_ = nullptr;
    TfrBand* curDataBand_ = nullptr;
    TfrBand* lastDataPrinted_ = nullptr;
    bool lastDataVisible_ = true;
    TfrView* curView_ = nullptr;
    Variant lastValue_;
    bool accumulating_ = false;
    bool hideZeros_ = false;
    int lookupDepth_ = 0;
    int bandDepth_ = 0;
    int64_t records_ = 0;
    // Output page on which the current template page began; the first-page flags are judged
    // against it, not against page 1.
    int firstPage_ = 1;
    bool masterFooterByGroups_ = false;
    // The template's object behind the clone being prepared, so that scripts are found under the
    // right address.
    const TfrView* origView_ = nullptr;
};
