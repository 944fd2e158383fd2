/*
 * Defines the compare subcommand: its options, its long help and the step from parsed values to a
 * comparison. addCompareCommand binds most options straight into a CompareOptions, but the default
 * tolerances and the --tol texts go to fields beside it, because they need a decision or a parse
 * first. runCompareCommand works on a copy, adds those values, has the traces compared and then
 * checks standard output. It must run after parsing, as it asks the CLI::Option objects whether
 * they were given.
 */
#include "CompareCommand.h"

#include "CommandLine.h"
#include "Compare.h"
#include "Errors.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

namespace modelhost::cli {

namespace {

// Footer of the subcommand's help. The compiler joins the pieces into one string, so each line
// carries its own \n. Users read the matching rules, the option behaviour and the exit codes here,
// so a change to any of these needs the text changed with it.
const char* const kCompareHelp =
    "Reads two traces of modelhost run: CSV or MAT (native build with libmatio; another build says\n"
    "MAT is not supported, exit 2), in any mix. CSV values are read as run writes them and as\n"
    "--input reads them: decimals, inf, nan, hex floats, and bit patterns (0x and 1 to 8 hex digits,\n"
    "as --hex writes them). A MAT file is known by its name (.mat) or, for a named file, its header.\n"
    "Columns are matched by name (a MAT variable against the CSV column it was named after:\n"
    "Model_Discrete_Filter against \"Model/Discrete Filter\"); --columns and --ignore choose them. A\n"
    "chosen column that only one file holds is a difference, named in the verdict; no column left to\n"
    "compare but time is bad input (a verdict over nothing would read as a pass).\n"
    "\n"
    "Rows are matched by their time, the tick's exact decimal time in both files. Rows that one\n"
    "file has and the other lacks are a difference, except when one file records one row in K of\n"
    "the other from the first (a run with --decimate K): then the rows both record are compared and\n"
    "a note says how many. Times must be finite and increase within a file.\n"
    "\n"
    "A value passes when its bits are equal (any NaN equals any NaN, with --bits only the same bit\n"
    "pattern; +0 and -0 differ) or, with tolerances, when it is within any one of them:\n"
    "|a - b| <= X, or |a - b| <= Y x max(|a|, |b|), or at most N binary32 steps apart (+0 and -0\n"
    "are 0 steps apart). NaN still equals only NaN and an infinity only the same infinity: NaN\n"
    "against inf is a difference, counted under NaN/inf, with no distance in ulps.\n"
    "--tol 'regulator=ulps:2' --tol 'Model*=abs:1e-6,rel:1e-5' gives the signals whose names match\n"
    "(names or globs of * and ?; the first --tol that matches applies) their own tolerance;\n"
    "--abs-tol, --rel-tol and --ulps are the tolerance of the rest (none: bit for bit). A --tol,\n"
    "--columns or --ignore that matches no column is bad input.\n"
    "--tube WIDTH: a value outside its tolerance still passes when it lies within the range of the\n"
    "other trace's finite values in the WIDTH compared rows before and after (widened by the\n"
    "tolerance), each trace against the other: a signal shifted by up to WIDTH rows passes, a spike\n"
    "does not.\n"
    "\n"
    "The verdict: the headline, the first difference (its data row among the rows compared, its\n"
    "time and its line in each file, a row of a MAT file), and a table of the signals: verdict,\n"
    "tolerance, rows compared, rows outside, NaN/inf mismatches, max abs, max rel and max ulps\n"
    "over finite pairs, and the tick and time of the first row outside. A tick is the time over\n"
    "the finest time step of the two files (the tick itself for a run recorded at every tick).\n"
    "Reference packages (modelhost fmu --reference): a B named <Model>_ref.csv with <Model>_ref.opt\n"
    "beside it is taken as the reference: its RelTol is the default tolerance unless one is given,\n"
    "times match within a millionth of its StepSize (--time-tol sets another window), and A, an\n"
    "importer's result, may hold more rows and columns than B; B's must all be in A.\n"
    "\n"
    "--report FILE.json: the same as JSON. --junit FILE.xml: a JUnit report, one test case a\n"
    "signal (and one for rows and columns when they differ), each failure naming tick, time and\n"
    "values. --plot FILE.svg|FILE.png: per failing signal both traces overlaid and the difference\n"
    "b - a with the band its tolerance allows, the first failure marked (gnuplot, native build).\n"
    "These files are written as run writes its outputs: complete or not at all, through a device\n"
    "(a full one fails with 1) and never onto a trace compared (refused first, exit 2).\n"
    "\n"
    "Exit codes: 0 the traces agree, 1 they differ (a signal outside its tolerance, columns or rows\n"
    "only in one file), 2 bad input or usage (a file that cannot be read or is no trace, a malformed\n"
    "tolerance, a pattern that matches nothing). Output to a reader that goes away (| head) ends\n"
    "quietly with the verdict's code.\n";

} // namespace

// Declared in the header, defined here, so that the header needs none of the comparison's types.
// The shared_ptr can still destroy it elsewhere, since make_shared fixes the deleter where the
// type is complete.
struct CompareCommandOptions {
    CompareOptions compare;
    // The three defaults are parsed into plain numbers here and not into compare. A 0 in them is
    // ambiguous: it may be the initial value or what the user typed, and only the option's count
    // tells these apart.
    double absTol = 0.0;
    double relTol = 0.0;
    std::uint32_t ulps = 0;
    // The raw NAME=SPEC texts in command-line order. They are parsed in runCompareCommand, so a
    // malformed one is reported from there and not as a CLI11 usage error.
    std::vector<std::string> tolerances;
    // Given or not: a default tolerance applies only when given.
    CLI::Option* absOption = nullptr;
    // The app owns the option objects; these pointers only observe them, so the app has to outlive
    // the options struct's last use.
    CLI::Option* relOption = nullptr;
    CLI::Option* ulpsOption = nullptr;
};

CompareCommand addCompareCommand(CLI::App& app)
{
    CompareCommand command{nullptr, std::make_shared<CompareCommandOptions>()};
    // CLI11 holds references to the fields of this struct until parsing is over. The struct is on
    // the heap and command shares it, so the references stay good when command is returned and the
    // locals are gone.
    CompareCommandOptions& o = *command.options;
    CompareOptions& compare = o.compare;
    CLI::App* compareApp =
        app.add_subcommand("compare", "Compare two traces written by run (CSV, hex CSV, MAT or MDF 4): a "
                                      "verdict per signal, exit 1 when they differ");
    compareApp->add_option("A", compare.a, "first trace: CSV, hex CSV, MAT or MDF 4")->required()->type_name("FILE");
    compareApp->add_option("B", compare.b, "second trace: CSV, hex CSV, MAT or MDF 4")->required()->type_name("FILE");
    compareApp->footer(kCompareHelp);
    // Bound through addRepeatable so that one occurrence takes one value. In "--columns x A B" the
    // list gets x, while A and B remain for the two positionals; a greedy list would take all
    // three.
    addRepeatable(compareApp, "--columns", compare.columns,
                  "compare only these columns (names or globs, comma-separated "
                  "or repeated)")
        ->type_name("NAME|GLOB");
    addRepeatable(compareApp, "--ignore", compare.ignore, "leave these columns out (names or globs)")
        ->type_name("NAME|GLOB");
    addRepeatable(compareApp, "--tol", o.tolerances,
                  "the tolerance of the signals matching NAME (repeatable; the first match applies): ulps:N, abs:X, "
                  "rel:Y, comma-separated, or bits")
        ->type_name("NAME=SPEC");
    // The returned pointer is kept for the count() test in runCompareCommand. A new default
    // tolerance needs the same three parts: a field, a stored option pointer and a test there.
    o.absOption = compareApp->add_option("--abs-tol", o.absTol, "default: values within this absolute difference pass")
                      ->type_name("X");
    o.relOption = compareApp->add_option("--rel-tol", o.relTol, "default: values within this relative difference pass")
                      ->type_name("Y");
    o.ulpsOption = compareApp
                       ->add_option("--ulps", o.ulps,
                                    "default: values within this many binary32 steps pass (any one tolerance "
                                    "suffices)")
                       ->type_name("N");
    compareApp->add_flag("--bits", compare.bits, "a NaN equals only a NaN of the same bit pattern");
    compareApp
        ->add_option("--tube", compare.tube,
                     "also pass a value within the range of the other trace's values in "
                     "the WIDTH rows before and after")
        ->type_name("WIDTH");
    compareApp
        ->add_option("--time-tol", compare.timeTolerance,
                     "rows match when their times are this close (default "
                     "0: the exact tick times)")
        ->type_name("SECONDS");
    compareApp->add_flag("--no-reference-options", compare.noReferenceOptions,
                         "compare a B named *_ref.csv as any trace, without its _ref.opt");
    compareApp->add_option("--report", compare.report, "write the verdicts as JSON")->type_name("FILE.json");
    compareApp->add_option("--junit", compare.junit, "write the verdicts as a JUnit XML report, one test case a signal")
        ->type_name("FILE.xml");
    compareApp
        ->add_option("--plot", compare.plot,
                     "draw each failing signal: both traces and the difference with its "
                     "tolerance band (gnuplot)")
        ->type_name("FILE.svg|FILE.png");
    command.app = compareApp;
    return command;
}

int runCompareCommand(const CompareCommand& command)
{
    const CompareCommandOptions& o = *command.options;
    // The command is const and its options are shared, so the additions below go into a copy. A
    // second call would then start from the parsed values again and not add each tolerance twice.
    CompareOptions compare = o.compare;
    // The count decides, not the value: "--abs-tol 0" counts 1 and hands over 0.0, while leaving
    // the option out keeps whatever CompareOptions starts with.
    if (o.absOption->count() > 0) {
        compare.absTol = o.absTol;
    }
    if (o.relOption->count() > 0) {
        compare.relTol = o.relTol;
    }
    if (o.ulpsOption->count() > 0) {
        compare.ulps = o.ulps;
    }
    // The order has to stay that of the command line, because the first tolerance that matches a
    // signal applies. With 'Model*=abs:1e-6' before 'ModelA=ulps:2', ModelA gets the absolute one.
    for (const std::string& tolerance : o.tolerances) {
        compare.tolerances.push_back(parseSignalTolerance(tolerance));
    }
    // Both streams are passed in, and the check of standard output comes after this call so that
    // it covers the whole verdict text.
    const int verdict = compareTraces(compare, std::cout, std::cerr);
    const int written = checkedStandardOutput();
    // A failed write outranks the verdict: traces that agree (0) still end with the failure code
    // when the table could not be written. When the write went well, or the reader simply left,
    // the verdict's own code goes out.
    return written == kExitOk ? verdict : written;
}

} // namespace modelhost::cli
