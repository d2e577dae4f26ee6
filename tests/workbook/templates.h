// Templates the workbook tests start from, made by openpyxl or written part by
// part the way spreadsheet programs write them.
#pragma once

namespace wbtest {

// Two sheets with styles, widths, heights, merges, formulas across sheets,
// dates, a defined name, a conditional format, a validation and a link.
inline const char* kOpenpyxlTemplate = R"PY(
import sys, datetime, openpyxl
from openpyxl.styles import Font, PatternFill
from openpyxl.formatting.rule import CellIsRule
from openpyxl.worksheet.datavalidation import DataValidation
from openpyxl.workbook.defined_name import DefinedName
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Datos'
ws['A1'] = 'Título'; ws['A1'].font = Font(bold=True)
ws['B1'] = 'Importe'
ws['A2'] = 'uno'; ws['B2'] = 12.5; ws['B2'].font = Font(bold=True)
ws['A3'] = 'dos'; ws['B3'] = 7
ws['C2'] = datetime.datetime(2024, 2, 29, 13, 45, 10)
ws['C3'] = datetime.datetime(2023, 12, 31)
ws['B4'] = '=SUM(B2:B3)'
ws['D2'] = '=B2*2'
ws['E2'] = True
ws['F2'] = 'borrar'; ws['F2'].font = Font(bold=True)
ws['A6'] = 'fusión'; ws.merge_cells('A6:B7')
ws['A9'] = 'enlace'; ws['A9'].hyperlink = 'https://example.org/'
ws.column_dimensions['B'].width = 21
ws.row_dimensions[2].height = 30
ws.conditional_formatting.add('B2:B3', CellIsRule(operator='greaterThan', formula=['B4'],
                              fill=PatternFill('solid', start_color='FFFF00')))
dv = DataValidation(type='decimal', operator='greaterThan', formula1='B3')
dv.add('B2:B3')
ws.add_data_validation(dv)
o = wb.create_sheet('Otra')
o['A1'] = '=Datos!B2*2'
o['A2'] = '=SUM(Datos!B2:B3)'
o['B1'] = 'fijo'
o['C1'] = 3.25
wb.defined_names.append(DefinedName('Rango', attr_text='Datos!$B$2:$B$3'))
wb.save(sys.argv[1])
)PY";

// A package as spreadsheet programs write it: shared and inline strings, a
// shared formula, cached formula values, a calculation chain, the 1904 date
// system, and a second sheet without formulas.
inline const char* kPackageTemplate = R"PY(
import sys, zipfile
M = 'http://schemas.openxmlformats.org/spreadsheetml/2006/main'
R = 'http://schemas.openxmlformats.org/officeDocument/2006/relationships'
P = 'http://schemas.openxmlformats.org/package/2006/relationships'
X = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
parts = {
'[Content_Types].xml': X + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
  '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
  '<Default Extension="xml" ContentType="application/xml"/>'
  '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
  '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
  '<Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
  '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
  '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/>'
  '<Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/>'
  '<Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/>'
  '</Types>',
'_rels/.rels': X + '<Relationships xmlns="' + P + '">'
  '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
  '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>'
  '</Relationships>',
'docProps/core.xml': X + '<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:creator>prueba</dc:creator></cp:coreProperties>',
'xl/workbook.xml': X + '<workbook xmlns="' + M + '" xmlns:r="' + R + '"><workbookPr date1904="1"/>'
  '<sheets><sheet name="Hoja1" sheetId="1" r:id="rId1"/><sheet name="Hoja2" sheetId="2" r:id="rId2"/></sheets>'
  '<calcPr calcId="191029"/></workbook>',
'xl/_rels/workbook.xml.rels': X + '<Relationships xmlns="' + P + '">'
  '<Relationship Id="rId1" Type="' + R + '/worksheet" Target="worksheets/sheet1.xml"/>'
  '<Relationship Id="rId2" Type="' + R + '/worksheet" Target="/xl/worksheets/sheet2.xml"/>'
  '<Relationship Id="rId3" Type="' + R + '/styles" Target="styles.xml"/>'
  '<Relationship Id="rId4" Type="' + R + '/sharedStrings" Target="sharedStrings.xml"/>'
  '<Relationship Id="rId5" Type="' + R + '/calcChain" Target="calcChain.xml"/>'
  '</Relationships>',
'xl/worksheets/sheet1.xml': X + '<worksheet xmlns="' + M + '"><dimension ref="A1:C4"/><sheetData>'
  '<row r="1" spans="1:3"><c r="A1" t="s"><v>0</v></c><c r="B1" t="inlineStr"><is><t>en línea</t></is></c><c r="C1" s="1"><v>1</v></c></row>'
  '<row r="2" spans="1:3"><c r="A2"><v>1</v></c><c r="B2"><f t="shared" ref="B2:B3" si="0">A2*10</f><v>10</v></c></row>'
  '<row r="3" spans="1:3"><c r="A3"><v>2</v></c><c r="B3"><f t="shared" si="0"/><v>20</v></c></row>'
  '<row r="4" spans="1:3"><c r="A4"><f>SUM(A2:A3)</f><v>3</v></c><c r="B4" t="str"><f>"x"&amp;A2</f><v>x1</v></c></row>'
  '</sheetData></worksheet>',
'xl/worksheets/sheet2.xml': X + '<worksheet xmlns="' + M + '"><sheetData>'
  '<row r="1"><c r="A1" t="s"><v>1</v></c><c r="B1"><v>4.5</v></c></row>'
  '</sheetData></worksheet>',
'xl/sharedStrings.xml': X + '<sst xmlns="' + M + '" count="2" uniqueCount="2"><si><t>Ref</t></si><si><r><t>in</t></r><r><t>tacta</t></r></si></sst>',
'xl/styles.xml': X + '<styleSheet xmlns="' + M + '"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
  '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
  '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
  '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
  '<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs>'
  '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>',
'xl/calcChain.xml': X + '<calcChain xmlns="' + M + '"><c r="B2" i="1"/><c r="B3"/><c r="A4"/><c r="B4"/></calcChain>',
}
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in parts.items():
        z.writestr(name, data.encode('utf-8'))
)PY";

}  // namespace wbtest
