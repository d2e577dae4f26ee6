/* Firebird 2.5 SELECT grammar of the column analysis.
 *
 * Generated with GNU Bison (C skeleton, compiled as C++).  Semantic values are
 * plain object pointers owned by the parser's master list, so a parse that
 * ends by an exception leaks nothing and frees its tree with the next text.
 * The stacks live in yyparse's frame (initial size == maximum size), so
 * throwing from an action or from ps_error never leaves a heap stack behind.
 */

%code top {
#include "dictionary/parserselect.h"
}

%code {
/* 1024 stacked states are allowed; the push of the 1025th overflows.  Bison
   reports the overflow when it stores the state that fills the stack, hence
   one slot more. */
#define YYINITDEPTH 1025
#define YYMAXDEPTH 1025

static int ps_lex(PS_STYPE* lvalp, TSelectParser* parser);
static void ps_error(TSelectParser* parser, const char* msg);

#define ML (&parser->MasterList)
#define UD (parser->UserData())
#define LABEL(text) do { if (ParserSelectDebug) SelectParserDebugTrace(text); } while (0)

namespace {

TParserObjectList* AsList(TObject* value) {
    auto* list = dynamic_cast<TParserObjectList*>(value);
    if (list == nullptr) throw Exception("TSelectParser: list expected in the parse stack");
    return list;
}

TSelectExpr* AsSelectExpr(TObject* value) {
    auto* expr = dynamic_cast<TSelectExpr*>(value);
    if (expr == nullptr) throw Exception("TSelectParser: select expression expected in the parse stack");
    return expr;
}

TObject* NewList(TParserMasterList* ml, TObject* first) {
    TParserObjectList* list = TParserObjectList::Create(ml);
    list->Add(first);
    return list;
}

TObject* Append(TObject* list, TObject* item) {
    AsList(list)->Add(item);
    return list;
}

TObject* AppendList(TObject* list, TObject* other) {
    AsList(list)->AddList(AsList(other));
    return list;
}

}  // namespace
}

%define api.pure full
%define api.prefix {ps_}
%define api.value.type {TObject*}
%parse-param {TSelectParser* parser}
%lex-param {TSelectParser* parser}
%expect 0
%start select_statement

%token KW_ABS 257
%token KW_ACOS 258
%token KW_ALL 259
%token KW_ALTER 260
%token KW_AND 261
%token KW_AS 262
%token KW_ASC 263
%token KW_ASCII_CHAR 264
%token KW_ASCII_VAL 265
%token KW_ASIN 266
%token KW_ATAN 267
%token KW_ATAN2 268
%token KW_AVG 269
%token KW_BETWEEN 270
%token KW_BIGINT 271
%token KW_BIN_AND 272
%token KW_BIN_OR 273
%token KW_BIN_SHL 274
%token KW_BIN_SHR 275
%token KW_BIN_XOR 276
%token KW_BIT_LENGTH 277
%token KW_BLOB 278
%token KW_BOTH 279
%token KW_BY 280
%token KW_CASE 281
%token KW_CAST 282
%token KW_CEIL 283
%token KW_CHAR 284
%token KW_CHAR_LENGTH 285
%token KW_CHARACTER 286
%token KW_CHARACTER_LENGTH 287
%token KW_COALESCE 288
%token KW_COLLATE 289
%token KW_COLUMN 290
%token KW_CONCATENATE 291
%token KW_CONTAINING 292
%token KW_COS 293
%token KW_COSH 294
%token KW_COT 295
%token KW_COUNT 296
%token KW_CROSS 297
%token KW_CURRENT_CONNECTION 298
%token KW_CURRENT_DATE 299
%token KW_CURRENT_ROLE 300
%token KW_CURRENT_TIME 301
%token KW_CURRENT_TIMESTAMP 302
%token KW_CURRENT_TRANSACTION 303
%token KW_CURRENT_USER 304
%token KW_DATE 305
%token KW_DATEADD 306
%token KW_DATEDIFF 307
%token KW_DAY 308
%token KW_DB_KEY 309
%token KW_DEC 310
%token KW_DECIMAL 311
%token KW_DECODE 312
%token KW_DELETING 313
%token KW_DESC 314
%token KW_DISTINCT 315
%token KW_DOUBLE 316
%token KW_ELSE 317
%token KW_END 318
%token KW_ESCAPE 319
%token KW_EXISTS 320
%token KW_EXP 321
%token KW_EXTRACT 322
%token KW_FIRST 323
%token KW_FLOAT 324
%token KW_FLOOR 325
%token KW_FOR 326
%token KW_FROM 327
%token KW_FULL 328
%token KW_GDSCODE 329
%token KW_GEN_ID 330
%token KW_GEN_UUID 331
%token KW_GROUP 332
%token KW_HASH 333
%token KW_HAVING 334
%token KW_HOUR 335
%token KW_IIF 336
%token KW_IN 337
%token KW_INDEX 338
%token KW_INNER 339
%token KW_INSERTING 340
%token KW_INT 341
%token KW_INTEGER 342
%token KW_IS 343
%token KW_JOIN 344
%token KW_LAST 345
%token KW_LEADING 346
%token KW_LEFT 347
%token KW_LIKE 348
%token KW_LIST 349
%token KW_LN 350
%token KW_LOCK 351
%token KW_LOG 352
%token KW_LOG10 353
%token KW_LONG 354
%token KW_LOWER 355
%token KW_LPAD 356
%token KW_MAX 357
%token KW_MAXVALUE 358
%token KW_MERGE 359
%token KW_MILLISECOND 360
%token KW_MIN 361
%token KW_MINUTE 362
%token KW_MINVALUE 363
%token KW_MOD 364
%token KW_MONTH 365
%token KW_NATIONAL 366
%token KW_NATURAL 367
%token KW_NCHAR 368
%token KW_NEXT 369
%token KW_NOT 370
%token KW_NULL 371
%token KW_NULLIF 372
%token KW_NULLS 373
%token KW_NUMERIC 374
%token KW_OCTET_LENGTH 375
%token KW_OF 376
%token KW_ON 377
%token KW_OR 378
%token KW_ORDER 379
%token KW_OUTER 380
%token KW_OVERLAY 381
%token KW_PI 382
%token KW_PLACING 383
%token KW_PLAN 384
%token KW_POSITION 385
%token KW_POWER 386
%token KW_PRECISION 387
%token KW_RAND 388
%token KW_REAL 389
%token KW_RECURSIVE 390
%token KW_REPLACE 391
%token KW_REVERSE 392
%token KW_RIGHT 393
%token KW_ROUND 394
%token KW_ROW_COUNT 395
%token KW_ROWS 396
%token KW_RPAD 397
%token KW_SECOND 398
%token KW_SEGMENT 399
%token KW_SELECT 400
%token KW_SET 401
%token KW_SIGN 402
%token KW_SIN 403
%token KW_SINGULAR 404
%token KW_SINH 405
%token KW_SIZE 406
%token KW_SKIP 407
%token KW_SMALLINT 408
%token KW_SORT 409
%token KW_SQLCODE 410
%token KW_SQRT 411
%token KW_STARTING 412
%token KW_SUB_TYPE 413
%token KW_SUBSTRING 414
%token KW_SUM 415
%token KW_TAN 416
%token KW_TANH 417
%token KW_THEN 418
%token KW_TIME 419
%token KW_TIMESTAMP 420
%token KW_TO 421
%token KW_TRAILING 422
%token KW_TRIM 423
%token KW_TRUNC 424
%token KW_TYPE 425
%token KW_UNION 426
%token KW_UPDATING 427
%token KW_UPPER 428
%token KW_USER 429
%token KW_USING 430
%token KW_UPDATE 431
%token KW_VALUE 432
%token KW_VARCHAR 433
%token KW_VARYING 434
%token KW_WEEK 435
%token KW_WEEKDAY 436
%token KW_WHEN 437
%token KW_WHERE 438
%token KW_WITH 439
%token KW_YEAR 440
%token KW_YEARDAY 441
%token KW_EQL 442
%token KW_NEQ 443
%token KW_GTR 444
%token KW_LSS 445
%token KW_GEQ 446
%token KW_LEQ 447
%token KW_NOT_GTR 448
%token KW_NOT_LSS 449
%token KW_IDENTIFIER 450
%token KW_NUMBER 451
%token KW_FLOAT_NUMBER 452
%token KW_INTRODUCER 453
%token KW_STRING 454
%token KW_VARIABLE 455

/* Lowest first.  Search conditions lie below values: a BETWEEN bound such as
   b + c must keep its operator. */
%left KW_OR
%left KW_AND
%precedence KW_NOT
%left '+' '-'
%left '*' '/'
%left KW_CONCATENATE
%precedence KW_COLLATE

%%

/* ---- statement ---------------------------------------------------------- */

select_statement
    : select            { parser->SelectExpr = AsSelectExpr($1); }
    | select ';'        { parser->SelectExpr = AsSelectExpr($1); }
    ;

select
    : select_for_update
    ;

select_for_update
    : select_expr for_update_clause lock_clause
    ;

for_update_clause
    : KW_FOR KW_UPDATE for_update_list  { $$ = nullptr; }
    | %empty                            { $$ = nullptr; }
    ;

for_update_list
    : KW_OF column_list     { $$ = nullptr; }
    | %empty                { $$ = nullptr; }
    ;

lock_clause
    : KW_WITH KW_LOCK       { $$ = nullptr; }
    | %empty                { $$ = nullptr; }
    ;

column_list
    : simple_column_name
    | column_list ',' simple_column_name
    ;

/* ---- query expressions --------------------------------------------------- */

select_expr
    : with_clause select_expr_body order_clause rows_clause
        { LABEL("select_expr"); $$ = TSelectExpr::Create(ML, $1, $2); }
    ;

column_select
    : with_clause select_expr_body order_clause rows_clause
        { LABEL("column_select"); $$ = TSelectExpr::Create(ML, $1, $2); }
    ;

column_singleton
    : with_clause select_expr_body order_clause rows_clause
        { LABEL("column_singleton"); $$ = TSelectExpr::Create(ML, $1, $2); }
    ;

with_clause
    : KW_WITH KW_RECURSIVE with_list    { $$ = $3; }
    | KW_WITH with_list                 { $$ = $2; }
    | %empty                            { $$ = nullptr; }
    ;

with_list
    : with_item                 { $$ = NewList(ML, $1); }
    | with_item ',' with_list   { AsList($3)->InsertFront($1); $$ = $3; }
    ;

with_item
    : symbol_table_alias_name derived_column_list KW_AS '(' select_expr ')'
        { $$ = TWithItem::Create(ML, $1, $2, $5); }
    ;

derived_column_list
    : '(' alias_list ')'    { $$ = $2; }
    | %empty                { $$ = nullptr; }
    ;

alias_list
    : symbol_item_alias_name
        { $$ = NewList(ML, TSelectItem::Create(ML, nullptr, $1)); }
    | alias_list ',' symbol_item_alias_name
        { $$ = Append($1, TSelectItem::Create(ML, nullptr, $3)); }
    ;

select_expr_body
    : query_term
    | select_expr_body KW_UNION union_distinct query_term   { $$ = $1; }
    | select_expr_body KW_UNION KW_ALL query_term           { $$ = $1; }
    ;

union_distinct
    : KW_DISTINCT       { $$ = nullptr; }
    | %empty            { $$ = nullptr; }
    ;

query_term
    : query_spec
    ;

query_spec
    : KW_SELECT limit_clause distinct_clause select_list from_clause where_clause group_clause having_clause plan_clause
        { LABEL("query_spec"); $$ = TQuerySpec::Create(ML, $4, $5); }
    ;

/* ---- select list --------------------------------------------------------- */

limit_clause
    : first_clause skip_clause  { $$ = nullptr; }
    | first_clause              { $$ = nullptr; }
    | skip_clause               { $$ = nullptr; }
    | %empty                    { $$ = nullptr; }
    ;

first_clause
    : KW_FIRST long_integer     { $$ = nullptr; }
    | KW_FIRST '(' value ')'    { $$ = nullptr; }
    | KW_FIRST parameter        { $$ = nullptr; }
    ;

skip_clause
    : KW_SKIP long_integer      { $$ = nullptr; }
    | KW_SKIP '(' value ')'     { $$ = nullptr; }
    | KW_SKIP parameter         { $$ = nullptr; }
    ;

distinct_clause
    : KW_DISTINCT       { $$ = nullptr; }
    | all_noise         { $$ = nullptr; }
    ;

all_noise
    : KW_ALL            { $$ = nullptr; }
    | %empty            { $$ = nullptr; }
    ;

select_list
    : select_items
    | '*'               { $$ = nullptr; }
    ;

select_items
    : select_item                   { $$ = NewList(ML, $1); }
    | select_items ',' select_item  { $$ = Append($1, $3); }
    ;

select_item
    : value                                     { $$ = TSelectItem::Create(ML, $1, nullptr); }
    | value as_noise symbol_item_alias_name     { $$ = TSelectItem::Create(ML, $1, $3); }
    ;

as_noise
    : KW_AS             { $$ = nullptr; }
    | %empty            { $$ = nullptr; }
    ;

long_integer
    : KW_NUMBER
    ;

/* ---- FROM list ----------------------------------------------------------- */

from_clause
    : KW_FROM from_list     { $$ = $2; }
    ;

from_list
    : table_reference
    | from_list ',' table_reference     { $$ = AppendList($1, $3); }
    ;

table_reference
    : joined_table
    | table_primary
    ;

table_primary
    : table_proc
    | derived_table
    | '(' joined_table ')'  { $$ = $2; }
    ;

table_proc
    : symbol_relation_name proc_table_inputs as_noise symbol_table_alias_name
        { $$ = NewList(ML, TTablePrimary::Create(ML, UD, nullptr, $1, $4, nullptr, $2)); }
    | symbol_relation_name proc_table_inputs
        { $$ = NewList(ML, TTablePrimary::Create(ML, UD, nullptr, $1, nullptr, nullptr, $2)); }
    ;

proc_table_inputs
    : '(' value_list ')'    { $$ = $2; }
    | %empty                { $$ = nullptr; }
    ;

derived_table
    : '(' select_expr ')' as_noise correlation_name derived_column_list
        { $$ = NewList(ML, TTablePrimary::Create(ML, UD, $2, nullptr, $5, $6, nullptr)); }
    ;

correlation_name
    : symbol_table_alias_name
    | %empty                { $$ = nullptr; }
    ;

joined_table
    : cross_join
    | natural_join
    | qualified_join
    ;

cross_join
    : table_reference KW_CROSS KW_JOIN table_primary                { $$ = AppendList($1, $4); }
    ;

natural_join
    : table_reference KW_NATURAL join_type KW_JOIN table_primary    { $$ = AppendList($1, $5); }
    ;

qualified_join
    : table_reference join_type KW_JOIN table_reference join_specification
        { $$ = AppendList($1, $4); }
    ;

join_type
    : KW_INNER                  { $$ = nullptr; }
    | KW_LEFT outer_noise       { $$ = nullptr; }
    | KW_RIGHT outer_noise      { $$ = nullptr; }
    | KW_FULL outer_noise       { $$ = nullptr; }
    | %empty                    { $$ = nullptr; }
    ;

outer_noise
    : KW_OUTER          { $$ = nullptr; }
    | %empty            { $$ = nullptr; }
    ;

join_specification
    : join_condition
    | named_columns_join
    ;

join_condition
    : KW_ON search_condition                { $$ = nullptr; }
    ;

named_columns_join
    : KW_USING '(' column_list ')'          { $$ = nullptr; }
    ;

/* ---- other clauses ------------------------------------------------------- */

where_clause
    : KW_WHERE search_condition     { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

group_clause
    : KW_GROUP KW_BY group_by_list  { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

group_by_list
    : group_by_item
    | group_by_list ',' group_by_item
    ;

group_by_item
    : value
    ;

having_clause
    : KW_HAVING search_condition    { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

plan_clause
    : KW_PLAN plan_expression       { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

plan_expression
    : plan_type '(' plan_item_list ')'
    ;

plan_type
    : KW_JOIN                   { $$ = nullptr; }
    | KW_SORT KW_MERGE          { $$ = nullptr; }
    | KW_MERGE                  { $$ = nullptr; }
    | KW_SORT                   { $$ = nullptr; }
    | %empty                    { $$ = nullptr; }
    ;

plan_item_list
    : plan_item
    | plan_item ',' plan_item_list
    ;

plan_item
    : table_or_alias_list access_type
    | plan_expression
    ;

table_or_alias_list
    : table_or_alias_name
    | table_or_alias_name table_or_alias_list
    ;

access_type
    : KW_NATURAL
    | KW_INDEX '(' index_list ')'
    | KW_ORDER symbol_index_name extra_indices
    ;

index_list
    : symbol_index_name
    | symbol_index_name ',' index_list
    ;

extra_indices
    : KW_INDEX '(' index_list ')'
    | %empty                    { $$ = nullptr; }
    ;

order_clause
    : KW_ORDER KW_BY order_list     { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

order_list
    : order_item
    | order_list ',' order_item
    ;

order_item
    : value order_direction nulls_clause
    ;

order_direction
    : KW_ASC            { $$ = nullptr; }
    | KW_DESC           { $$ = nullptr; }
    | %empty            { $$ = nullptr; }
    ;

nulls_clause
    : KW_NULLS nulls_placement  { $$ = nullptr; }
    | %empty                    { $$ = nullptr; }
    ;

nulls_placement
    : KW_FIRST
    | KW_LAST
    ;

rows_clause
    : KW_ROWS value                 { $$ = nullptr; }
    | KW_ROWS value KW_TO value     { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

/* ---- names --------------------------------------------------------------- */

symbol_name                 : KW_IDENTIFIER ;
symbol_udf_name             : KW_IDENTIFIER ;
symbol_blob_subtype_name    : symbol_name ;
symbol_character_set_name   : symbol_name ;
symbol_collation_name       : symbol_name ;
symbol_column_name          : symbol_name ;
symbol_generator_name       : symbol_name ;
symbol_index_name           : symbol_name ;
symbol_item_alias_name      : symbol_name ;
symbol_relation_name        : symbol_name ;
symbol_table_alias_name     : symbol_name ;
table_or_alias_name         : symbol_name ;
simple_column_name          : symbol_column_name ;
domain_name                 : simple_column_name ;

/* ---- values -------------------------------------------------------------- */

value
    : column_name                   { LABEL("value.column_name"); $$ = $1; }
    | array_element                 { LABEL("value.array_element"); $$ = nullptr; }
    | function                      { LABEL("value.function"); $$ = nullptr; }
    | u_constant                    { LABEL("value.u_constant"); $$ = nullptr; }
    | parameter                     { LABEL("value.parameter"); $$ = nullptr; }
    | variable                      { LABEL("value.variable"); $$ = $1; }
    | cast_specification            { LABEL("value.cast_specification"); $$ = nullptr; }
    | case_expression               { LABEL("value.case_expression"); $$ = nullptr; }
    | next_value_expression         { LABEL("value.next_value_expression"); $$ = nullptr; }
    | udf                           { LABEL("value.udf"); $$ = nullptr; }
    | '-' value                     { LABEL("value.-value"); $$ = $2; }
    | '+' value                     { LABEL("value.+value"); $$ = $2; }
    | value '+' value               { LABEL("value.value+value"); $$ = nullptr; }
    | value KW_CONCATENATE value    { LABEL("value.KW_CONCATENATE"); $$ = nullptr; }
    | value KW_COLLATE symbol_collation_name    { LABEL("value.KW_COLLATE"); $$ = nullptr; }
    | value '-' value               { LABEL("value.value-value"); $$ = nullptr; }
    | value '*' value               { LABEL("value.value*value"); $$ = nullptr; }
    | value '/' value               { LABEL("value.value/value"); $$ = nullptr; }
    | '(' value ')'                 { LABEL("value.(value)"); $$ = $2; }
    | '(' column_singleton ')'      { LABEL("value.(column_singleton)"); $$ = $2; }
    | current_user                  { LABEL("value.current_user"); $$ = nullptr; }
    | current_role                  { LABEL("value.current_role"); $$ = nullptr; }
    | internal_info                 { LABEL("value.internal_info"); $$ = nullptr; }
    | KW_DB_KEY                     { LABEL("value.KW_DB_KEY"); $$ = nullptr; }
    | symbol_table_alias_name '.' KW_DB_KEY     { LABEL("value.symbol_table_alias_name.KW_DB_KEY"); $$ = nullptr; }
    | KW_VALUE                      { LABEL("value.KW_VALUE"); $$ = nullptr; }
    | datetime_value_expression     { LABEL("value.datetime_value_expression"); $$ = nullptr; }
    | null_value                    { LABEL("value.null_value"); $$ = nullptr; }
    ;

column_name
    : simple_column_name                        { $$ = TColumnName::Create(ML, nullptr, $1); }
    | symbol_table_alias_name '.' symbol_column_name    { $$ = TColumnName::Create(ML, $1, $3); }
    | symbol_table_alias_name '.' '*'           { $$ = TColumnName::Create(ML, $1, nullptr); }
    ;

array_element
    : column_name '[' value_list ']'    { $$ = nullptr; }
    ;

value_list
    : value                     { $$ = NewList(ML, $1); }
    | value_list ',' value      { $$ = Append($1, $3); }
    ;

value_list_opt
    : value_list
    | %empty                    { $$ = nullptr; }
    ;

/* ---- constants, parameters, variables ------------------------------------ */

u_constant
    : u_numeric_constant        { LABEL("u_constant.u_numeric_constant"); $$ = nullptr; }
    | sql_string                { LABEL("u_constant.sql_string"); $$ = nullptr; }
    | KW_DATE KW_STRING         { LABEL("u_constant.KW_DATE"); $$ = nullptr; }
    | KW_TIME KW_STRING         { LABEL("u_constant.KW_TIME"); $$ = nullptr; }
    | KW_TIMESTAMP KW_STRING    { LABEL("u_constant.KW_TIMESTAMP"); $$ = nullptr; }
    ;

u_numeric_constant
    : KW_NUMBER
    | KW_FLOAT_NUMBER
    ;

sql_string
    : KW_STRING
    | KW_INTRODUCER KW_STRING   { $$ = nullptr; }
    ;

null_value
    : KW_NULL
    ;

parameter
    : '?'                       { $$ = nullptr; }
    ;

variable
    : KW_VARIABLE               { LABEL("variable.KW_VARIABLE"); $$ = TVariable::Create(ML, $1); }
    ;

current_user
    : KW_USER
    | KW_CURRENT_USER
    ;

current_role
    : KW_CURRENT_ROLE
    ;

internal_info
    : KW_CURRENT_CONNECTION
    | KW_CURRENT_TRANSACTION
    | KW_GDSCODE
    | KW_SQLCODE
    | KW_ROW_COUNT
    ;

datetime_value_expression
    : KW_CURRENT_DATE
    | KW_CURRENT_TIME time_precision
    | KW_CURRENT_TIMESTAMP time_precision
    ;

time_precision
    : '(' nonneg_short_integer ')'  { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

/* ---- integers ------------------------------------------------------------ */

nonneg_short_integer    : KW_NUMBER ;
pos_short_integer       : KW_NUMBER ;
unsigned_short_integer  : KW_NUMBER ;

signed_short_integer
    : nonneg_short_integer
    | '-' pos_short_integer     { $$ = nullptr; }
    ;

signed_long_integer
    : long_integer
    | '-' long_integer          { $$ = nullptr; }
    ;

type_length
    : nonneg_short_integer
    ;

/* ---- functions ----------------------------------------------------------- */

function
    : aggregate_function
    | non_aggregate_function
    ;

aggregate_function
    : KW_COUNT '(' '*' ')'                              { $$ = nullptr; }
    | KW_COUNT '(' all_noise value ')'                  { $$ = nullptr; }
    | KW_COUNT '(' KW_DISTINCT value ')'                { $$ = nullptr; }
    | KW_SUM '(' all_noise value ')'                    { $$ = nullptr; }
    | KW_SUM '(' KW_DISTINCT value ')'                  { $$ = nullptr; }
    | KW_AVG '(' all_noise value ')'                    { $$ = nullptr; }
    | KW_AVG '(' KW_DISTINCT value ')'                  { $$ = nullptr; }
    | KW_MIN '(' all_noise value ')'                    { $$ = nullptr; }
    | KW_MIN '(' KW_DISTINCT value ')'                  { $$ = nullptr; }
    | KW_MAX '(' all_noise value ')'                    { $$ = nullptr; }
    | KW_MAX '(' KW_DISTINCT value ')'                  { $$ = nullptr; }
    | KW_LIST '(' all_noise value delimiter_opt ')'     { $$ = nullptr; }
    | KW_LIST '(' KW_DISTINCT value delimiter_opt ')'   { $$ = nullptr; }
    ;

delimiter_opt
    : ',' delimiter_value       { $$ = nullptr; }
    | %empty                    { $$ = nullptr; }
    ;

delimiter_value
    : sql_string
    | parameter
    | variable
    ;

non_aggregate_function
    : numeric_value_function
    | string_value_function
    | system_function_expression
    ;

numeric_value_function
    : extract_expression
    | length_expression
    ;

extract_expression
    : KW_EXTRACT '(' timestamp_part KW_FROM value ')'   { $$ = nullptr; }
    ;

timestamp_part
    : KW_YEAR
    | KW_MONTH
    | KW_DAY
    | KW_HOUR
    | KW_MINUTE
    | KW_SECOND
    | KW_MILLISECOND
    | KW_WEEK
    | KW_WEEKDAY
    | KW_YEARDAY
    ;

length_expression
    : bit_length_expression
    | char_length_expression
    | octet_length_expression
    ;

bit_length_expression
    : KW_BIT_LENGTH '(' value ')'           { $$ = nullptr; }
    ;

char_length_expression
    : KW_CHAR_LENGTH '(' value ')'          { $$ = nullptr; }
    | KW_CHARACTER_LENGTH '(' value ')'     { $$ = nullptr; }
    ;

octet_length_expression
    : KW_OCTET_LENGTH '(' value ')'         { $$ = nullptr; }
    ;

string_value_function
    : substring_function
    | trim_function
    | KW_UPPER '(' value ')'                { $$ = nullptr; }
    | KW_LOWER '(' value ')'                { $$ = nullptr; }
    ;

substring_function
    : KW_SUBSTRING '(' value KW_FROM value string_length_opt ')'    { $$ = nullptr; }
    ;

string_length_opt
    : KW_FOR value          { $$ = nullptr; }
    | %empty                { $$ = nullptr; }
    ;

trim_function
    : KW_TRIM '(' trim_specification value KW_FROM value ')'    { $$ = nullptr; }
    | KW_TRIM '(' value KW_FROM value ')'                       { $$ = nullptr; }
    | KW_TRIM '(' trim_specification KW_FROM value ')'          { $$ = nullptr; }
    | KW_TRIM '(' value ')'                                     { $$ = nullptr; }
    ;

trim_specification
    : KW_BOTH
    | KW_TRAILING
    | KW_LEADING
    ;

system_function_expression
    : system_function_name '(' value_list_opt ')'   { $$ = nullptr; }
    | special_function
    ;

system_function_name
    : KW_ABS | KW_ACOS | KW_ASCII_CHAR | KW_ASCII_VAL | KW_ASIN | KW_ATAN | KW_ATAN2
    | KW_BIN_AND | KW_BIN_OR | KW_BIN_SHL | KW_BIN_SHR | KW_BIN_XOR | KW_CEIL | KW_COS
    | KW_COSH | KW_COT | KW_EXP | KW_FLOOR | KW_GEN_UUID | KW_HASH | KW_LEFT | KW_LN
    | KW_LOG | KW_LOG10 | KW_LPAD | KW_MAXVALUE | KW_MINVALUE | KW_MOD | KW_PI | KW_POWER
    | KW_RAND | KW_REPLACE | KW_REVERSE | KW_RIGHT | KW_ROUND | KW_RPAD | KW_SIGN | KW_SIN
    | KW_SINH | KW_SQRT | KW_TAN | KW_TANH | KW_TRUNC
    ;

special_function
    : KW_DATEADD '(' value timestamp_part KW_TO value ')'               { $$ = nullptr; }
    | KW_DATEADD '(' timestamp_part ',' value ',' value ')'             { $$ = nullptr; }
    | KW_DATEDIFF '(' timestamp_part KW_FROM value KW_TO value ')'      { $$ = nullptr; }
    | KW_DATEDIFF '(' timestamp_part ',' value ',' value ')'            { $$ = nullptr; }
    | KW_OVERLAY '(' value KW_PLACING value KW_FROM value KW_FOR value ')'  { $$ = nullptr; }
    | KW_OVERLAY '(' value KW_PLACING value KW_FROM value ')'           { $$ = nullptr; }
    | KW_POSITION '(' value KW_IN value ')'                             { $$ = nullptr; }
    ;

udf
    : symbol_udf_name '(' value_list ')'    { $$ = nullptr; }
    | symbol_udf_name '(' ')'               { $$ = nullptr; }
    ;

/* ---- CAST and data types ------------------------------------------------- */

cast_specification
    : KW_CAST '(' value KW_AS data_type_descriptor ')'  { $$ = nullptr; }
    ;

data_type_descriptor
    : data_type
    | KW_TYPE KW_OF domain_name     { $$ = nullptr; }
    | domain_name
    ;

data_type
    : non_array_type
    | array_type
    ;

non_array_type
    : simple_type
    | blob_type
    ;

array_type
    : non_charset_simple_type '[' array_spec ']'
    | character_type '[' array_spec ']' charset_clause
    ;

array_spec
    : array_range
    | array_spec ',' array_range
    ;

array_range
    : signed_long_integer
    | signed_long_integer ':' signed_long_integer
    ;

simple_type
    : non_charset_simple_type
    | character_type charset_clause
    ;

non_charset_simple_type
    : national_character_type
    | numeric_type
    | float_type
    | KW_BIGINT
    | integer_keyword
    | KW_SMALLINT
    | KW_DATE
    | KW_TIME
    | KW_TIMESTAMP
    ;

integer_keyword
    : KW_INTEGER
    | KW_INT
    ;

charset_clause
    : KW_CHARACTER KW_SET symbol_character_set_name     { $$ = nullptr; }
    | %empty                                            { $$ = nullptr; }
    ;

national_character_type
    : national_character_keyword '(' type_length ')'
    | national_character_keyword
    | national_character_keyword KW_VARYING '(' type_length ')'
    ;

character_type
    : character_keyword '(' type_length ')'
    | character_keyword
    | varying_keyword '(' type_length ')'
    ;

varying_keyword
    : KW_VARCHAR
    | KW_CHARACTER KW_VARYING
    | KW_CHAR KW_VARYING
    ;

character_keyword
    : KW_CHARACTER
    | KW_CHAR
    ;

national_character_keyword
    : KW_NCHAR
    | KW_NATIONAL KW_CHARACTER
    | KW_NATIONAL KW_CHAR
    ;

blob_type
    : KW_BLOB blob_subtype segment_clause charset_clause
    | KW_BLOB '(' unsigned_short_integer ')'
    | KW_BLOB '(' unsigned_short_integer ',' signed_short_integer ')'
    | KW_BLOB '(' ',' signed_short_integer ')'
    ;

segment_clause
    : KW_SEGMENT KW_SIZE unsigned_short_integer     { $$ = nullptr; }
    | %empty                                        { $$ = nullptr; }
    ;

blob_subtype
    : KW_SUB_TYPE signed_short_integer          { $$ = nullptr; }
    | KW_SUB_TYPE symbol_blob_subtype_name      { $$ = nullptr; }
    | %empty                                    { $$ = nullptr; }
    ;

numeric_type
    : KW_NUMERIC prec_scale
    | decimal_keyword prec_scale
    ;

prec_scale
    : %empty                                                { $$ = nullptr; }
    | '(' signed_long_integer ')'                           { $$ = nullptr; }
    | '(' signed_long_integer ',' signed_long_integer ')'   { $$ = nullptr; }
    ;

decimal_keyword
    : KW_DECIMAL
    | KW_DEC
    ;

float_type
    : KW_FLOAT precision_opt
    | KW_LONG KW_FLOAT precision_opt
    | KW_REAL
    | KW_DOUBLE KW_PRECISION
    ;

precision_opt
    : '(' nonneg_short_integer ')'  { $$ = nullptr; }
    | %empty                        { $$ = nullptr; }
    ;

/* ---- CASE and its abbreviations ------------------------------------------ */

case_expression
    : case_abbreviation
    | case_specification
    ;

case_abbreviation
    : KW_NULLIF '(' value ',' value ')'                         { $$ = nullptr; }
    | KW_IIF '(' search_condition ',' value ',' value ')'       { $$ = nullptr; }
    | KW_COALESCE '(' value ',' value_list ')'                  { $$ = nullptr; }
    | KW_DECODE '(' value ',' decode_pairs ')'                  { $$ = nullptr; }
    | KW_DECODE '(' value ',' decode_pairs ',' value ')'        { $$ = nullptr; }
    ;

decode_pairs
    : value ',' value
    | decode_pairs ',' value ',' value
    ;

case_specification
    : simple_case
    | searched_case
    ;

simple_case
    : KW_CASE case_operand simple_when_clause KW_END                        { $$ = nullptr; }
    | KW_CASE case_operand simple_when_clause KW_ELSE case_result KW_END    { $$ = nullptr; }
    ;

simple_when_clause
    : KW_WHEN when_operand KW_THEN case_result
    | simple_when_clause KW_WHEN when_operand KW_THEN case_result
    ;

searched_case
    : KW_CASE searched_when_clause KW_END                       { $$ = nullptr; }
    | KW_CASE searched_when_clause KW_ELSE case_result KW_END   { $$ = nullptr; }
    ;

searched_when_clause
    : KW_WHEN search_condition KW_THEN case_result
    | searched_when_clause KW_WHEN search_condition KW_THEN case_result
    ;

case_operand    : value ;
when_operand    : value ;
case_result     : value ;

/* ---- sequences ----------------------------------------------------------- */

next_value_expression
    : KW_NEXT KW_VALUE KW_FOR symbol_generator_name             { $$ = nullptr; }
    | KW_GEN_ID '(' symbol_generator_name ',' value ')'         { $$ = nullptr; }
    ;

/* ---- search conditions --------------------------------------------------- */

search_condition
    : predicate                                 { LABEL("search_condition.predicate"); $$ = nullptr; }
    | search_condition KW_OR search_condition   { LABEL("search_condition.KW_OR"); $$ = nullptr; }
    | search_condition KW_AND search_condition  { LABEL("search_condition.KW_AND"); $$ = nullptr; }
    | KW_NOT search_condition                   { LABEL("search_condition.KW_NOT"); $$ = nullptr; }
    ;

predicate
    : comparison_predicate      { LABEL("predicate.comparison_predicate"); $$ = nullptr; }
    | distinct_predicate        { $$ = nullptr; }
    | between_predicate         { LABEL("predicate.between_predicate"); $$ = nullptr; }
    | like_predicate            { LABEL("predicate.like_predicate"); $$ = nullptr; }
    | in_predicate              { LABEL("predicate.in_predicate"); $$ = nullptr; }
    | null_predicate            { LABEL("predicate.null_predicate"); $$ = nullptr; }
    | quantified_predicate      { LABEL("predicate.quantified_predicate"); $$ = nullptr; }
    | exists_predicate          { LABEL("predicate.exists_predicate"); $$ = nullptr; }
    | containing_predicate      { LABEL("predicate.containing_predicate"); $$ = nullptr; }
    | starting_predicate        { LABEL("predicate.starting_predicate"); $$ = nullptr; }
    | singular_predicate        { LABEL("predicate.singular_predicate"); $$ = nullptr; }
    | trigger_action_predicate  { LABEL("predicate.trigger_action_predicate"); $$ = nullptr; }
    | '(' search_condition ')'  { LABEL("predicate.(search_condition)"); $$ = nullptr; }
    ;

comparison_predicate
    : value KW_EQL value        { LABEL("comparison_predicate.KW_EQL"); $$ = nullptr; }
    | value KW_LSS value        { LABEL("comparison_predicate.KW_LSS"); $$ = nullptr; }
    | value KW_GTR value        { LABEL("comparison_predicate.KW_GTR"); $$ = nullptr; }
    | value KW_GEQ value        { LABEL("comparison_predicate.KW_GEQ"); $$ = nullptr; }
    | value KW_LEQ value        { LABEL("comparison_predicate.KW_LEQ"); $$ = nullptr; }
    | value KW_NOT_GTR value    { LABEL("comparison_predicate.KW_NOT_GTR"); $$ = nullptr; }
    | value KW_NOT_LSS value    { LABEL("comparison_predicate.KW_NOT_LSS"); $$ = nullptr; }
    | value KW_NEQ value        { LABEL("comparison_predicate.KW_NEQ"); $$ = nullptr; }
    ;

distinct_predicate
    : value KW_IS KW_DISTINCT KW_FROM value             { $$ = nullptr; }
    | value KW_IS KW_NOT KW_DISTINCT KW_FROM value      { $$ = nullptr; }
    ;

between_predicate
    : value KW_BETWEEN value KW_AND value               { $$ = nullptr; }
    | value KW_NOT KW_BETWEEN value KW_AND value        { $$ = nullptr; }
    ;

like_predicate
    : value KW_LIKE value                               { $$ = nullptr; }
    | value KW_NOT KW_LIKE value                        { $$ = nullptr; }
    | value KW_LIKE value KW_ESCAPE value               { $$ = nullptr; }
    | value KW_NOT KW_LIKE value KW_ESCAPE value        { $$ = nullptr; }
    ;

in_predicate
    : value KW_IN in_predicate_value                    { $$ = nullptr; }
    | value KW_NOT KW_IN in_predicate_value             { $$ = nullptr; }
    ;

in_predicate_value
    : table_subquery
    | '(' value_list ')'        { $$ = nullptr; }
    ;

table_subquery
    : '(' column_select ')'     { $$ = nullptr; }
    ;

null_predicate
    : value KW_IS KW_NULL                               { $$ = nullptr; }
    | value KW_IS KW_NOT KW_NULL                        { $$ = nullptr; }
    ;

quantified_predicate
    : value KW_EQL KW_ALL '(' column_select ')'         { $$ = nullptr; }
    | value KW_LSS KW_ALL '(' column_select ')'         { $$ = nullptr; }
    | value KW_GTR KW_ALL '(' column_select ')'         { $$ = nullptr; }
    | value KW_GEQ KW_ALL '(' column_select ')'         { $$ = nullptr; }
    | value KW_LEQ KW_ALL '(' column_select ')'         { $$ = nullptr; }
    | value KW_NOT_GTR KW_ALL '(' column_select ')'     { $$ = nullptr; }
    | value KW_NOT_LSS KW_ALL '(' column_select ')'     { $$ = nullptr; }
    | value KW_NEQ KW_ALL '(' column_select ')'         { $$ = nullptr; }
    ;

exists_predicate
    : KW_EXISTS '(' select_expr ')'     { $$ = nullptr; }
    ;

singular_predicate
    : KW_SINGULAR '(' select_expr ')'   { $$ = nullptr; }
    ;

containing_predicate
    : value KW_CONTAINING value                         { $$ = nullptr; }
    | value KW_NOT KW_CONTAINING value                  { $$ = nullptr; }
    ;

starting_predicate
    : value KW_STARTING value                           { $$ = nullptr; }
    | value KW_NOT KW_STARTING value                    { $$ = nullptr; }
    | value KW_STARTING KW_WITH value                   { $$ = nullptr; }
    | value KW_NOT KW_STARTING KW_WITH value            { $$ = nullptr; }
    ;

trigger_action_predicate
    : KW_INSERTING
    | KW_UPDATING
    | KW_DELETING
    ;

%%

static int ps_lex(PS_STYPE* lvalp, TSelectParser* parser) {
    const int token = parser->Lexer->Lex();
    /* Only the lexer's own tokens carry a value; single characters carry nil. */
    *lvalp = token >= SelTokFirstKeyword ? parser->TokenValue : nullptr;
    return token < 0 ? 0 : token;
}

static void ps_error(TSelectParser* parser, const char* msg) {
    /* The skeleton's own words for a full stack. */
    if (std::string_view(msg) == "memory exhausted") parser->Error("yyparse stack overflow");
    parser->Error(msg);
}

int SelectParserRun(TSelectParser* parser) {
    return ps_parse(parser);
}
