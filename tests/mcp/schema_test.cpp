// The self-description and the tool listing, compared with documents written out by hand, and
// the reading of tool arguments.
#include <limits>

#include <gtest/gtest.h>

#include "mcp/protocol.hpp"
#include "mcp/schema.hpp"
#include "mcp/server.hpp"

namespace zentho::mcp {
namespace {

using namespace std::chrono_literals;

const std::string kDialect = "https://json-schema.org/draft/2020-12/schema";

// The expected listing, in the order "tools/list" returns it.
const char* const kExpectedTools = R"json([
{
  "name": "capture_status",
  "description": "Where the capture has got to: the phase, whether the application is ready for another command, whether the trigger has fired, and how far through it is.",
  "inputSchema": {"type": "object", "properties": {}},
  "outputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "state": {"type": "string", "description": "The application's own name for the phase, such as `Wait For Trigger`\nor `Analysis Finished`. Passed through, so an unfamiliar state is\nreported rather than swallowed."},
      "ready": {"type": "boolean", "description": "False while the application is capturing, while a sub-window is busy,\nor while a modal dialog is waiting on a person. Other tools will block\nuntil this is true."},
      "triggered": {"type": "boolean", "description": "Whether the trigger has fired."},
      "progress_percent": {"type": ["number", "null"], "format": "double", "description": "How far through the trigger phases, when the application says. Absent\nmeans it did not say, which is not the same as zero."}
    },
    "required": ["state", "ready", "triggered"]
  }
},
{
  "name": "close_capture",
  "description": "Discard open pages. The application caps how many it holds, so open_capture fails until one is closed. This throws away the pages it closes.",
  "inputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "scope": {"$ref": "#/$defs/CloseScopeParam", "description": "`current` closes the page in front, `all` closes every page."}
    },
    "required": ["scope"],
    "$defs": {
      "CloseScopeParam": {"type": "string", "enum": ["current", "all"], "description": "Which pages to discard. Named explicitly so a closure is never implied."}
    }
  },
  "outputSchema": "ACK"
},
{
  "name": "export_report",
  "description": "Write the whole open report to a file on the application's host, as CSV or text. Use this for a log someone keeps; use query_transactions to read rows back here. The whole report only: the application drops the end of a row range, so a partial export cannot be trusted. Returns once the command is accepted; the write may still be running, so call wait_for_capture if you need the file to exist before going on.",
  "inputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "File to write, on the application's own filesystem. The extension\nchooses the format: `.csv` is CSV, anything else is text."},
      "source": {"anyOf": [{"$ref": "#/$defs/ReportSourceParam"}, {"type": "null"}], "description": "Which report to write. Omitted, the open page is detected, exactly as\n`query_transactions` does it."},
      "include_timestamp": {"type": "boolean", "default": true, "description": "Keep the timestamp column. Logic Analyzer report only."},
      "timestamp_in_seconds": {"type": "boolean", "default": false, "description": "Write timestamps in seconds rather than picoseconds. Logic Analyzer\nreport only, and only when the report shows time relative to the\ntrigger: one displaying absolute capture dates writes those regardless."},
      "include_header": {"type": "boolean", "default": true, "description": "Keep the header row. Logic Analyzer report only."}
    },
    "required": ["path"],
    "$defs": {"ReportSourceParam": "REPORT_SOURCE"}
  },
  "outputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Where the file was written, on the application's host rather than this\nserver's."},
      "source": {"type": "string", "description": "Which report answered, which matters when it was detected."},
      "rows": {"type": "integer", "format": "uint", "minimum": 0, "description": "Rows the report held when it was written."}
    },
    "required": ["path", "source", "rows"]
  }
},
{
  "name": "export_waveform_image",
  "description": "Screenshot the waveform area to an image file on the application's host. Give a file path whose extension chooses the format, such as .png, not a directory.",
  "inputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "File to write, on the application's own filesystem. The extension\nchooses the format, so name one: `D:/shots/run1.png`."}
    },
    "required": ["path"]
  },
  "outputSchema": "ACK"
},
{
  "name": "list_devices",
  "description": "The instrument this server is connected to. Always one entry: the client library binds a single application instance.",
  "inputSchema": {"type": "object", "properties": {}},
  "outputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "devices": {"type": "array", "items": {"type": "string"}, "description": "Always one entry: the library binds a single application instance."}
    },
    "required": ["devices"]
  }
},
{
  "name": "open_capture",
  "description": "Open a saved capture file in the application.",
  "inputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "path": {"type": "string", "description": "Path to the capture file, as the application's own filesystem sees it."}
    },
    "required": ["path"]
  },
  "outputSchema": "ACK"
},
{
  "name": "query_transactions",
  "description": "A page of decoded transactions from the open capture, with column headers. Reads the Exerciser or Logic Analyzer report, detecting which page is open unless told. Filters are ANDed, one per column, each a case-insensitive substring, and are matched against the whole report rather than one page, so `offset` counts matches and `total_matched` says how many there are. Page size is capped by the server.",
  "inputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "offset": {"type": "integer", "format": "uint", "minimum": 0, "default": 0, "description": "First row to return, counting from zero."},
      "limit": {"type": "integer", "format": "uint", "minimum": 0, "default": 0, "description": "Rows to return. Capped server-side; omit or pass 0 for the maximum."},
      "filters": {"type": "array", "items": {"$ref": "#/$defs/FilterParam"}, "maxItems": 256, "description": "Conditions a row must meet, ALL of them. Use one entry per column:\na private write is [{column: Type, contains: Private}, {column: RW,\ncontains: Wr}], which no single substring can express because the two\nvalues live in different columns."},
      "transactions_only": {"type": "boolean", "default": false, "description": "Drop annotation rows such as `** Capture Stopped`, leaving only bus\nactivity. They are included by default and always counted."},
      "source": {"anyOf": [{"$ref": "#/$defs/ReportSourceParam"}, {"type": "null"}], "description": "Which report to read. Omit to detect which page is open."}
    },
    "$defs": {
      "FilterParam": {
        "type": "object",
        "description": "One condition a row must meet.",
        "properties": {
          "column": {"type": ["string", "null"], "default": null, "description": "Header name to search within. Omit to search every column."},
          "contains": {"type": "string", "description": "Case-insensitive substring the column must contain."}
        },
        "required": ["contains"]
      },
      "ReportSourceParam": "REPORT_SOURCE"
    }
  },
  "outputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "headers": {"type": "array", "items": {"type": "string"}, "description": "Column names, so the rows can be read without another call."},
      "rows": {"type": "array", "items": {"type": "array", "items": {"type": "string"}}},
      "offset": {"type": "integer", "format": "uint", "minimum": 0},
      "total_rows": {"type": "integer", "format": "uint", "minimum": 0, "description": "Rows in the report before filtering; use it to page."},
      "unreadable_rows": {"type": "integer", "format": "uint", "minimum": 0, "description": "Lines of the export this server could not parse. Normally zero. A\nnon-zero count means the page is short for a reason that is not\nfiltering, so do not read it as \"the report holds this few rows\"."},
      "total_matched": {"type": "integer", "format": "uint", "minimum": 0, "description": "Rows that passed the filters, across the whole report rather than this\npage. Equal to `total_rows` when nothing was filtered.\n\nWhen filtering, `offset` counts within these: page a filtered result by\nadvancing `offset` until it reaches `total_matched`."},
      "filtered": {"type": "boolean", "description": "True when a filter was applied, so a short page is not the end."},
      "marker_rows": {"type": "integer", "format": "uint", "minimum": 0, "description": "Annotation rows in the fetched range, so `total_rows` is not read\nas a count of bus activity."},
      "source": {"type": "string", "description": "Which report answered: `exerciser` or `la`."},
      "max_rows_per_page": {"type": "integer", "format": "uint", "minimum": 0, "description": "The cap the server applies to `limit`."},
      "short_export": {"$ref": "#/$defs/ShortExport", "description": "Present only when the export this page was read from ended early: the\npage holds fewer rows than asked for, and the rows after it are missing\nfrom this read, not from the capture. Read on from `next_offset`."}
    },
    "required": ["headers", "rows", "offset", "total_rows", "unreadable_rows", "total_matched", "filtered", "marker_rows", "source", "max_rows_per_page"],
    "$defs": {
      "ShortExport": {
        "type": "object",
        "description": "An export that ended early.",
        "properties": {
          "next_offset": {"type": "integer", "format": "uint", "minimum": 0, "description": "The `offset` to ask for next to read on past this page."},
          "note": {"type": "string", "description": "What happened and how to go on, in words to pass on to the user."},
          "rows_held": {"type": "integer", "format": "uint", "minimum": 0, "description": "Rows the export held once the application had finished writing it."},
          "rows_announced": {"type": "integer", "format": "uint", "minimum": 0, "description": "Rows the application said the report holds. Present when the whole report\nwas exported; otherwise `rows_asked` is."},
          "rows_asked": {"type": "integer", "format": "uint", "minimum": 0, "description": "Rows of the range this page asked the application to export. Present when\na range was exported; otherwise `rows_announced` is."}
        },
        "required": ["next_offset", "note", "rows_held"]
      }
    }
  }
},
{
  "name": "start_capture",
  "description": "Begin a capture using the settings the application already holds. Nothing is configured here: load a capture file that carries the settings first. Returns as soon as the capture starts, so poll capture_status for the rest.",
  "inputSchema": {"type": "object", "properties": {}},
  "outputSchema": "ACK"
},
{
  "name": "stop_capture",
  "description": "End the capture in progress. The application then analyses what it caught, which query_transactions can read once capture_status reports ready.",
  "inputSchema": {"type": "object", "properties": {}},
  "outputSchema": "ACK"
},
{
  "name": "summarize_transactions",
  "description": "What a capture holds, in one call: counts of its decoded transactions by the values of one to three columns (which types, targets and outcomes occur, and how often), each group with its first row and its first and last timestamps. Use it before paging, to see what a capture holds; then read a group's rows with `query_transactions`, the same filters and `offset` set to the group's `first_row`. Reads the whole report, as a filtered `query_transactions` does.",
  "inputSchema": {
    "$defs": {
      "FilterParam": {
        "description": "One condition a row must meet.",
        "properties": {
          "column": {"default": null, "description": "Header name to search within. Omit to search every column.", "type": ["string", "null"]},
          "contains": {"description": "Case-insensitive substring the column must contain.", "type": "string"}
        },
        "required": ["contains"],
        "type": "object"
      },
      "ReportSourceParam": "REPORT_SOURCE"
    },
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "properties": {
      "filters": {"description": "Conditions a row must meet to be counted, ALL of them, exactly as\n`query_transactions` takes them.", "items": {"$ref": "#/$defs/FilterParam"}, "maxItems": 256, "type": "array"},
      "group_by": {"description": "One to three header names to count the rows by, together: [Type] counts\neach transaction type, [Type, Address] each type at each target.", "items": {"type": "string"}, "maxItems": 3, "minItems": 1, "type": "array"},
      "source": {"anyOf": [{"$ref": "#/$defs/ReportSourceParam"}, {"type": "null"}], "description": "Which report to read. Omit to detect which page is open."},
      "top": {"default": 20, "description": "Groups to return, the largest first; the rest are summed up in\n`other_groups` and `other_rows`.", "format": "uint", "maximum": 500, "minimum": 1, "type": "integer"},
      "transactions_only": {"default": false, "description": "Leave annotation rows such as `** Capture Stopped` uncounted. They are\ncounted by default, each under its own text.", "type": "boolean"}
    },
    "required": ["group_by"],
    "type": "object"
  },
  "outputSchema": {
    "$defs": {
      "ShortExport": {
        "description": "An export that ended early.",
        "properties": {
          "next_offset": {"description": "The `offset` to ask for next to read on past this page.", "format": "uint", "minimum": 0, "type": "integer"},
          "note": {"description": "What happened and how to go on, in words to pass on to the user.", "type": "string"},
          "rows_announced": {"description": "Rows the application said the report holds. Present when the whole report\nwas exported; otherwise `rows_asked` is.", "format": "uint", "minimum": 0, "type": "integer"},
          "rows_asked": {"description": "Rows of the range this page asked the application to export. Present when\na range was exported; otherwise `rows_announced` is.", "format": "uint", "minimum": 0, "type": "integer"},
          "rows_held": {"description": "Rows the export held once the application had finished writing it.", "format": "uint", "minimum": 0, "type": "integer"}
        },
        "required": ["next_offset", "note", "rows_held"],
        "type": "object"
      },
      "SummaryGroup": {
        "description": "Rows that share their values in the grouped columns.",
        "properties": {
          "count": {"description": "Rows with these values among those that passed the filters.", "format": "uint", "minimum": 0, "type": "integer"},
          "first_row": {"description": "The group's first row, counted among the rows that passed: pass it as\n`offset` to `query_transactions` with the same filters to read from it.", "format": "uint", "minimum": 0, "type": "integer"},
          "first_timestamp": {"description": "The timestamp of the group's first row whose timestamp reads as a\nnumber, in the report's unit: exact where the report's text is a\nwhole number. Absent when none does.", "type": "number"},
          "last_timestamp": {"description": "The same for the group's last such row.", "type": "number"},
          "values": {"description": "The group's values, one per `group_by` column.", "items": {"type": "string"}, "type": "array"}
        },
        "required": ["values", "count", "first_row"],
        "type": "object"
      }
    },
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "properties": {
      "first_timestamp": {"description": "The first timestamp among the rows that passed, as a group's.", "type": "number"},
      "group_by": {"description": "The grouped columns, named as the report names them.", "items": {"type": "string"}, "type": "array"},
      "groups": {"description": "The largest groups, largest first; equal counts in the order of their\nfirst rows.", "items": {"$ref": "#/$defs/SummaryGroup"}, "type": "array"},
      "headers": {"description": "The report's column names.", "items": {"type": "string"}, "type": "array"},
      "last_timestamp": {"description": "The last timestamp among the rows that passed, as a group's.", "type": "number"},
      "marker_rows": {"description": "Annotation rows in the report, counted or not.", "format": "uint", "minimum": 0, "type": "integer"},
      "other_groups": {"description": "Groups left out beyond `top`.", "format": "uint", "minimum": 0, "type": "integer"},
      "other_rows": {"description": "Rows in the groups left out.", "format": "uint", "minimum": 0, "type": "integer"},
      "short_export": {"$ref": "#/$defs/ShortExport", "description": "Present only when the export this summary was read from ended early: the\ncounts leave out the rows after `next_offset`, which are missing from this\nread, not from the capture."},
      "source": {"description": "Which report answered: `exerciser` or `la`.", "type": "string"},
      "total_matched": {"description": "Rows that passed the filters: the sum of every group's count.", "format": "uint", "minimum": 0, "type": "integer"},
      "total_rows": {"description": "Rows in the report before filtering.", "format": "uint", "minimum": 0, "type": "integer"},
      "unreadable_rows": {"description": "Lines of the export this server could not parse, and so counted in no\ngroup. Normally zero.", "format": "uint", "minimum": 0, "type": "integer"}
    },
    "required": ["headers", "group_by", "groups", "other_groups", "other_rows", "total_rows", "total_matched", "marker_rows", "unreadable_rows", "source"],
    "type": "object"
  }
},
{
  "name": "wait_for_capture",
  "description": "Block until the application goes idle, or until the timeout. Use this between stop_capture and reading or exporting a report: the analysis that follows a capture takes time, and a report read during it is incomplete. A wait that runs out is not an error -- check `settled` and `state`, then wait again if it is still working.",
  "inputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "timeout_seconds": {"type": "integer", "format": "uint64", "minimum": 0, "default": 30, "description": "How long to wait, in seconds. Capped by the server at 600."}
    }
  },
  "outputSchema": {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {
      "settled": {"type": "boolean", "description": "Whether the application went idle. False means the wait ran out, which\nis not a failure: read `state` to see what it is still doing."},
      "state": {"type": "string", "description": "The application's name for the phase it is in."},
      "triggered": {"type": "boolean", "description": "Whether the trigger has fired."},
      "progress_percent": {"type": ["number", "null"], "format": "double", "description": "How far through the trigger phases, when the application says."},
      "waited_seconds": {"type": "number", "format": "double", "description": "Seconds spent waiting."},
      "polls": {"type": "integer", "format": "uint32", "minimum": 0, "description": "How many times the application was asked."}
    },
    "required": ["settled", "state", "triggered", "waited_seconds", "polls"]
  }
}
])json";

// Stands in for each "ACK" placeholder in the listing. Five tools declare it as their output:
// close_capture, export_waveform_image, open_capture, start_capture and stop_capture. A change to
// the shared acknowledgement schema is therefore made here once. A tool that needs a different
// output has to spell its schema out in the listing instead of using the placeholder.
const char* const kAck = R"json({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "properties": {
    "ok": {"type": "boolean"},
    "detail": {"type": "string", "description": "What was sent, so an agent can see the command it caused."}
  },
  "required": ["ok", "detail"]
})json";

// Takes the place of "REPORT_SOURCE" under `$defs` in export_report, query_transactions and
// summarize_transactions. The two `const` values are the same words the argument reader offers in
// its "expected `exerciser` or `la`" message further down, so a new report kind needs changing in
// both places.
const char* const kReportSource = R"json({
  "oneOf": [
    {"type": "string", "const": "exerciser", "description": "The Exerciser report, `*PX:REPORT:*`."},
    {"type": "string", "const": "la", "description": "The Logic Analyzer decode report, `*LA:DECODEREPORT:*`."}
  ],
  "description": "Which report to read."
})json";

// The expected listing with the shared pieces put in.
Json expected_tools() {
    // Parsed afresh on each call, so the edits below work on a private copy and the literal keeps
    // its placeholders.
    Json tools = Json::parse(kExpectedTools);
    // The reference matters: the loop rewrites the tools inside the array, and a loop variable
    // held by value would leave the placeholders in what is returned.
    for (auto& tool : tools) {
        // Comparing a JSON object with a string is simply false, so tools that spell out their
        // output schema pass through untouched and only the placeholder is swapped.
        if (tool["outputSchema"] == "ACK") tool["outputSchema"] = Json::parse(kAck);
        // Indexing a non-const JSON object with a key it lacks inserts that key with a null value.
        // For a tool without definitions, such as list_devices, this line therefore adds `"$defs":
        // null` to the expected schema, and the null has to be taken out again below.
        auto& defs = tool["inputSchema"]["$defs"];
        // The object check comes first because `defs` may be the null just inserted. The second
        // check is needed because a tool can have definitions without this one: close_capture
        // defines only CloseScopeParam, and an unconditional assignment would add a definition the
        // server does not list.
        if (defs.is_object() && defs.contains("ReportSourceParam"))
            defs["ReportSourceParam"] = Json::parse(kReportSource);
        // Undoes the insertion made by the lookup above. Without it start_capture would be
        // expected to list `"$defs": null` and the comparison would fail. The erase also ends the
        // life of what `defs` refers to, so it has to stay the last use of that reference in the
        // loop body.
        if (defs.is_null()) tool["inputSchema"].erase("$defs");
    }
    return tools;
}

// Builds a new server on every call, so no test sees state left by another. The engine is given no
// library, which is enough for listing tools and for preparing calls; a test that actually ran a
// command could not use this helper.
ZenthoMcpServer server() {
    return ZenthoMcpServer(Engine(std::nullopt, 0, SessionConfig::standard(300s)));
}

// Compares position by position, so both the content of every schema and the order of the tools
// are checked. The listed order is alphabetical by name, from capture_status to wait_for_capture,
// and differs from the order of registration that the next test fixes.
TEST(Catalogue, ListsTheToolsAsDocumented) {
    const Json listed = server().list_tools();
    // Exactly one member is allowed beside nothing else, so a `nextCursor` added to the result
    // fails here even if the tools themselves still match.
    ASSERT_EQ(listed.size(), 1u) << "no pagination cursor";
    const Json expected = expected_tools();
    // Has to be fatal: the loop runs to the length of the expected list, and a shorter listing
    // would otherwise be indexed past its end.
    ASSERT_EQ(listed["tools"].size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Puts the tool's name on any failure in this round, since the index alone says little
        // when two long schemas differ.
        SCOPED_TRACE(expected[i]["name"].get<std::string>());
        // A non-fatal check, so one run reports every tool that differs and not just the first.
        EXPECT_EQ(listed["tools"][i], expected[i]);
    }
}

// Looks at the router's own table, not at the listing. Registration starts with list_devices and
// follows the course of a capture, while "tools/list" starts with capture_status, so a new tool
// needs adding at two different positions: here in registration order and in the expected listing
// by name.
TEST(Catalogue, RegistersInTheDocumentedOrder) {
    std::vector<std::string> names;
    for (const auto& tool : tool_router()) names.push_back(tool.name);
    // The extra parentheses around the vector are required. The preprocessor does not treat braces
    // as grouping, so each comma between the names would otherwise split the macro's arguments.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "list_devices", "open_capture", "close_capture", "start_capture",
                         "stop_capture", "capture_status", "wait_for_capture", "query_transactions",
                         "summarize_transactions", "export_report", "export_waveform_image"}));
    // Pins the flag for every registered tool, not just the four that set it: a tool whose name is
    // not in the condition is expected to have it false. export_report and export_waveform_image
    // are on the false side although they write files. A new tool that sets the flag has to be
    // added to the condition.
    for (const auto& tool : tool_router())
        EXPECT_EQ(tool.changes_state, tool.name == "open_capture" || tool.name == "close_capture" ||
                                          tool.name == "start_capture" ||
                                          tool.name == "stop_capture")
            << tool.name;
}

// The result written as text is byte for byte the compact JSON of the result built as an object,
// whatever its text needs escaped and whatever content follows the text item.
TEST(Catalogue, ACallResultWrittenAsTextIsItsCompactJson) {
    // Each output stresses one part of the writer. The second mixes characters that JSON must
    // escape with é and U+2028, which it may carry as they are. The third holds the largest
    // unsigned 64-bit integer, which would lose its digits as a double, beside a fraction and a
    // null. The fourth is not valid UTF-8: 0xff never occurs in it, and 0xc3 opens a two-byte
    // sequence that is not finished. The last adds an image item after the text.
    const ToolOutput outputs[] = {
        {Json{{"devices", Json::array()}}},
        {Json{{"detail", "quote \" backslash \\ line\nfeed \u00e9 \u2028 tab\t"}, {"ok", true}}},
        {Json{{"rows", {{"1", "x"}}}, {"n", 18446744073709551615u}, {"f", 0.1}, {"z", nullptr}}},
        {Json{{"not utf-8", std::string("a\xff\xc3")}}},
        {Json{{"ok", true}},
         {Json{{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}}}},
    };
    // Stands for the metadata a stateless answer carries. It is used in two forms below: as an
    // object set on the built result, and as ready-made JSON text handed to the writer.
    const Json meta = {{"io.modelcontextprotocol/serverInfo", {{"name", "zentho-mcp"}}}};
    for (const auto& output : outputs) {
        // Serializes the structured part for the failure message, which already requires `compact`
        // to cope with the output whose string is not valid UTF-8. The default strict mode of the
        // JSON library's dump would throw on that one.
        SCOPED_TRACE(compact(output.structured));
        // The object form is the reference here: the text writer is right when it agrees with
        // this, so a change to the shape of a result has to be made in both functions.
        Json legacy = ZenthoMcpServer::call_result(output);
        // Compares strings and not parsed values, so a different member order, a stray space or
        // another way of escaping the same character also fails.
        EXPECT_EQ(ZenthoMcpServer::call_result_text(output), compact(legacy));
        // Starts from a copy of the plain result, which states the rule for the stateless form: it
        // is the same result plus `_meta` and `resultType`, with nothing else changed.
        Json stateless = legacy;
        stateless["_meta"] = meta;
        stateless["resultType"] = "complete";
        // The metadata goes in as text that is already compact JSON, so the writer can place it
        // without parsing. Because the comparison is by text, the two extra members must land
        // exactly where serializing the object puts them, not merely be present somewhere.
        EXPECT_EQ(ZenthoMcpServer::call_result_text(output, compact(meta), "complete"),
                  compact(stateless));
    }
}

// Checks the whole initialize result for each requested version. A revision the server knows is
// answered with itself; one it does not know gets 2025-11-25, whether the request is older, such
// as 2024-10-07, or newer, such as 2099-01-01. Negotiation therefore never ends in an error here.
TEST(Catalogue, InitializeNegotiatesTheProtocolVersion) {
    const std::string instructions =
        "Drives one running Orlex logic analyzer application over Zentho. The underlying library "
        "holds a single connection and cannot run commands concurrently, so calls are serialised. "
        "Errors carry a data object with `kind` and `retryable`; `retryable: true` means wait and "
        "send the identical call again. `retryable: false` on a timeout is not a plain failure: "
        "the command reached the application and may have run, so check the current state -- with "
        "capture_status or query_transactions -- before deciding what to do. Sending it again "
        "could apply it twice.";
    // Guards the expected text itself. It is joined from several literals, and a space lost at a
    // seam or a word edited by accident changes the length, so the test stops here with a plain
    // number before it prints long differing strings for every version. An intended change of
    // wording has to update this count too.
    ASSERT_EQ(instructions.size(), 548u);
    // Pairs of the version asked for and the version answered.
    const std::vector<std::pair<std::string, std::string>> versions{
        {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
        {"2025-11-25", "2025-11-25"}, {"2024-10-07", "2025-11-25"}, {"", "2025-11-25"},
        {"2099-01-01", "2025-11-25"}};
    // Tasks came with 2025-11-25: the older revisions' answers stay as they were.
    const Json tasks{{"list", Json::object()},
                     {"cancel", Json::object()},
                     {"requests", {{"tools", {{"call", Json::object()}}}}}};
    // The expected capabilities are rebuilt in every round, so the `tasks` member added for one
    // version cannot leak into the next.
    for (const auto& [asked, answered] : versions) {
        Json capabilities{{"tools", Json::object()}};
        // Decided by the version answered, not the one asked for. A client that asks for
        // 2099-01-01 is answered with 2025-11-25 and so is offered tasks as well, while one that
        // asks for 2025-06-18 is not.
        if (answered == "2025-11-25") capabilities["tasks"] = tasks;
        // Compares the complete object, so a capability or a server detail added without being
        // listed here fails the test. The version comes from the ZENTHO_VERSION macro, which lets
        // a release change it without touching this expectation.
        EXPECT_EQ(initialize_result(asked),
                  (Json{{"capabilities", capabilities},
                        {"instructions", instructions},
                        {"protocolVersion", answered},
                        {"serverInfo", {{"name", "zentho-mcp"}, {"version", ZENTHO_VERSION}}}}))
            << asked;
    }
}

// Argument reading: every misfit is a -32602 answer whose message names the problem, and
// nothing reaches the engine (no library exists here, so reaching it would fail differently).
TEST(Arguments, MisfitsAreRefusedWithTheReadersDescription) {
    // Messages end with the path to the misfit: `filters[1].column` for a value inside the second
    // filter, `filters[0]` for the filter that lacks a member, `arguments` for the whole, and no
    // path for a member missing at the top level. Number rows probe the kinds:
    // 18446744073709551616 is one more than 64 unsigned bits hold, so it is parsed as a double and
    // reported as floating point, while 18446744073709551615 still counts as an integer and is
    // refused for `top` by its range.
    const struct {
        const char* tool;
        const char* arguments;
        const char* message;
    } cases[] = {
        {"close_capture", "{}", "missing field `scope`"},
        {"close_capture", R"({"scope":"every"})",
         "unknown variant `every`, expected `current` or `all` at `scope`"},
        {"close_capture", R"({"scope":1})",
         "invalid type: integer `1`, expected a string at `scope`"},
        {"wait_for_capture", R"({"timeout_seconds":-1})",
         "invalid value: integer `-1`, expected a whole number from 0 at `timeout_seconds`"},
        {"wait_for_capture", R"({"timeout_seconds":1.5})",
         "invalid value: floating point `1.5`, expected a whole number from 0 at "
         "`timeout_seconds`"},
        {"wait_for_capture", R"({"timeout_seconds":"5"})",
         "invalid type: string \"5\", expected a whole number from 0 at `timeout_seconds`"},
        {"wait_for_capture", R"({"timeout_seconds":18446744073709551616})",
         "invalid value: floating point `1.8446744073709552e+19`, expected a whole number from 0 "
         "at "
         "`timeout_seconds`"},
        {"open_capture", R"({"path":null})", "invalid type: null, expected a string at `path`"},
        {"export_report", R"({"source":"la"})", "missing field `path`"},
        {"export_report", R"({"path":"a.csv","include_header":"yes"})",
         "invalid type: string \"yes\", expected a boolean at `include_header`"},
        {"query_transactions", R"({"source":"logic"})",
         "unknown variant `logic`, expected `exerciser` or `la` at `source`"},
        {"query_transactions", R"({"filters":[{"column":"Type"}]})",
         "missing field `contains` at `filters[0]`"},
        {"query_transactions", R"({"filters":[{"contains":"x"},{"contains":"y","column":3}]})",
         "invalid type: integer `3`, expected a string at `filters[1].column`"},
        {"query_transactions", R"({"filters":{"contains":"x"}})",
         "invalid type: an object, expected a list at `filters`"},
        {"query_transactions", R"({"offset":-3})",
         "invalid value: integer `-3`, expected a whole number from 0 at `offset`"},
        {"start_capture", "[]", "invalid type: a list, expected an object at `arguments`"},
        {"summarize_transactions", "{}", "missing field `group_by`"},
        {"summarize_transactions", R"({"group_by":["Type"],"top":1.5})",
         "invalid value: floating point `1.5`, expected a whole number from 1 to 500 at `top`"},
        {"summarize_transactions", R"({"group_by":["Type"],"top":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected a whole number from 1 to 500 "
         "at `top`"},
        {"summarize_transactions", R"({"group_by":["Type"],"top":"5"})",
         "invalid type: string \"5\", expected a whole number from 1 to 500 at `top`"},
        {"summarize_transactions", R"({"group_by":"Type"})",
         "invalid type: string \"Type\", expected a list at `group_by`"},
    };
    // One const server serves all the cases, since preparing a call does not change it.
    const auto s = server();
    for (const auto& c : cases) {
        // The first operand is made a std::string because two C strings cannot be joined with a
        // plus sign.
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        // Only prepares the call, which covers finding the tool and reading its arguments; nothing
        // is run. The arguments are parsed first, so each case has to be well-formed JSON and the
        // misfit lies in its content.
        const auto prepared = s.prepare_call(c.tool, Json::parse(c.arguments));
        // Fatal, because the next line reads the error, which exists only when preparation failed.
        // In a loop this also ends the test, so the cases after a wrongly accepted one are not
        // tried.
        ASSERT_FALSE(prepared);
        // Compares against an error built by the same helper for argument errors, so the cases
        // need to state only the message.
        EXPECT_EQ(prepared.error(), invalid_arguments(c.message));
    }
    // An unknown tool is a different error from bad arguments. The expected one is built without
    // the name, so the answer does not repeat what was asked for.
    EXPECT_EQ(s.prepare_call("frobnicate", Json::object()).error(), tool_not_found());
}

// The counterpart of the refusals above, showing how lenient reading is. Null is taken for absent
// arguments, where a list was refused. Members a tool does not know, such as `force`, are ignored.
// A number written 2.0 counts as whole, where 1.5 did not. Null for the optional `source` and
// `column` means omitted, where null for the required `path` was refused.
TEST(Arguments, AbsentArgumentsAndUnknownMembersAreAccepted) {
    const auto s = server();
    // The arguments are held as JSON values here and not as text, so that one case can pass null
    // for arguments that were not sent at all.
    const struct {
        const char* tool;
        Json arguments;
    } cases[] = {
        {"close_capture", Json::parse(R"({"scope":"all","force":true})")},
        {"start_capture", nullptr},
        {"capture_status", Json::parse(R"({"anything":[1,2]})")},
        {"wait_for_capture", Json::parse(R"({"timeout_seconds":2.0})")},
        {"query_transactions", Json::object()},
        {"query_transactions",
         Json::parse(R"({"source":null,"filters":[{"column":null,"contains":"x"}]})")},
    };
    // Success means the arguments were read and a call is ready to run. It is not run, which is
    // why tools that would need an application can be tried here.
    for (const auto& c : cases) EXPECT_TRUE(s.prepare_call(c.tool, c.arguments)) << c.tool;
}

// A number kept as its text is written as an integer, exactly, where the text is a whole number
// that fits one, else as the nearest double.
TEST(Kinds, NumberTextsAreWrittenExactlyWhereTheyAreWhole) {
    // The first two values lie beyond 2^53, where doubles can no longer hold every integer:
    // -9007199254740993 would come back as -9007199254740992. A plus sign and leading zeros, which
    // JSON does not allow, are dropped. 18446744073709551615 still fits an unsigned integer; one
    // more becomes a double. A point or an exponent makes a double even when the value is whole,
    // as with "3.". JSON has no infinity, so 1e400 becomes the largest finite double, and 1e-400
    // sinks to zero.
    const struct {
        const char* text;
        Json written;
    } cases[] = {
        {"12345678901234567", Json(std::int64_t{12345678901234567})},
        {"-9007199254740993", Json(std::int64_t{-9007199254740993})},
        {"+42", Json(42)},
        {"007", Json(7)},
        {"18446744073709551615", Json(std::uint64_t{18446744073709551615u})},
        {"18446744073709551616", Json(18446744073709551616.0)},
        {"-2.5e-3", Json(-0.0025)},
        {".5e1", Json(5.0)},
        {"3.", Json(3.0)},
        {"1e400", Json(std::numeric_limits<double>::max())},
        {"-1e400", Json(std::numeric_limits<double>::lowest())},
        {"1e-400", Json(0.0)},
    };
    const auto kind = schema::number_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Json written = kind.write(c.text);
        // The type is compared separately because JSON values of different number types can
        // compare equal: 3 and 3.0 do. Without this check a whole number written as a double could
        // go unnoticed.
        EXPECT_EQ(written.type(), c.written.type());
        // Compares the digits as they would be sent. This is where a lost last digit shows, for
        // instance in 12345678901234567.
        EXPECT_EQ(written.dump(), c.written.dump());
    }
}

// A summary's arguments that fit its parameters but not what it counts are refused as invalid
// parameters, with data naming the parameter, as the core's refusals are; `top` says its least.
TEST(Arguments, SummaryRefusalsNameTheParameter) {
    // These arguments get past the reader, since every value has the right type, and are then
    // refused for what they say. That second stage answers with structured data, unlike the type
    // errors tested above. A `top` of -1 belongs here, while 1.5 is already stopped by the reader.
    const auto s = server();
    // The cases sit just outside the limits: no columns and four, where one to three are allowed,
    // and 0 and 501 around the range 1 to 500. The value -2.0 is read as a whole number before it
    // is refused, so the message says -2.
    const struct {
        const char* arguments;
        const char* parameter;
        const char* message;
    } cases[] = {
        {R"({"group_by":[]})", "group_by", "`group_by` names one to 3 columns, not 0"},
        {R"({"group_by":["a","b","c","d"]})", "group_by",
         "`group_by` names one to 3 columns, not 4"},
        {R"({"group_by":["Type"],"top":0})", "top", "`top` is from 1 to 500, not 0"},
        {R"({"group_by":["Type"],"top":-1})", "top", "`top` is from 1 to 500, not -1"},
        {R"({"group_by":["Type"],"top":-2.0})", "top", "`top` is from 1 to 500, not -2"},
        {R"({"group_by":["Type"],"top":501})", "top", "`top` is from 1 to 500, not 501"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Refused while the call is being prepared, so a bad summary request costs no read of the
        // report.
        const auto refused = s.prepare_call("summarize_transactions", Json::parse(c.arguments));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, kInvalidParams);
        EXPECT_EQ(refused.error().message, c.message);
        // The message appears twice in the error, once for people and once as `reason` in the
        // data, and both must be the same text. `retryable` is false because sending the same
        // arguments again cannot succeed. The whole object is compared, so an extra member fails
        // as well.
        EXPECT_EQ(refused.error().data, (Json{{"kind", "invalid_parameter"},
                                              {"parameter", c.parameter},
                                              {"reason", c.message},
                                              {"retryable", false}}));
    }
    // Both ends of the range are included: together with 0 and 501 above, this fixes the limits
    // exactly. The upper one is written 500.0 to show that a whole number in floating-point form
    // is accepted for `top` too.
    for (const char* taken :
         {R"({"group_by":["Type"],"top":1})", R"({"group_by":["Type"],"top":500.0})"})
        EXPECT_TRUE(s.prepare_call("summarize_transactions", Json::parse(taken))) << taken;
}

// A query may carry MAX_FILTERS filters; one more is refused as an invalid parameter, with the
// core's own error, before the engine is involved.
TEST(Arguments, MoreFiltersThanAQueryMayHaveAreRefused) {
    const auto s = server();
    Json arguments{{"filters", Json::array()}};
    // Fills the list up to the limit through the constant, so the test follows if the limit moves.
    // The listing at the top spells out `maxItems` as 256 by hand and would need changing
    // separately.
    for (std::size_t i = 0; i < MAX_FILTERS; ++i)
        arguments["filters"].push_back({{"column", "Type"}, {"contains", "x"}});
    // The limit itself is allowed. Checking this first shows that the refusal below comes from the
    // one filter added in between and not from the shape of the others.
    EXPECT_TRUE(s.prepare_call("query_transactions", arguments));
    // This filter is valid on its own, since `column` may be left out, so the number of filters is
    // the only thing wrong with the next request.
    arguments["filters"].push_back({{"contains", "x"}});
    const auto refused = s.prepare_call("query_transactions", arguments);
    ASSERT_FALSE(refused);
    // The error carries the number of filters sent, one over the limit, followed by the limit. It
    // is built from the core's error type through the same translation the server uses, so the
    // wording is not repeated here.
    EXPECT_EQ(refused.error(),
              to_mcp_error(Error::TooManyFilters{MAX_FILTERS + 1, MAX_FILTERS}, false));
    // The code and the kind are also checked against fixed values. The comparison above runs the
    // translation on the expected side as well, so a change in the translation would move both
    // sides together and pass unnoticed.
    EXPECT_EQ(refused.error().code, kInvalidParams);
    EXPECT_EQ(refused.error().data->at("kind"), "invalid_parameter");
}

}  // namespace
}  // namespace zentho::mcp
