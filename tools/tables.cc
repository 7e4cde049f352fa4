// Build-time tool: prints what the build generates from pelmo's own tables, so that those files
// cannot drift from the program.
//
//   pelmo_tables long-options   every long option of the option table, one entry per line (a
//                               boolean's line also names its "no-" form)
//   pelmo_tables completion     the bash completion script
//   pelmo_tables pelmorc        the sample system startup file: every setting, commented out,
//                               with its default
//
// The option table lives in the driver's anonymous namespace, so this file compiles the driver
// itself, with its `main` renamed out of the way; the settings come from the command table
// through init.h. No state; writes only to standard output.
#define main pelmo_driver_main
#include "main.cc"
#undef main

namespace {

// The long names an option-table entry gives the parser.
std::vector<std::string> long_names(const cmdline_option &o) {
  std::vector<std::string> names{o.longopt};
  if (o.kind == OPT_KIND_BOOLEAN) names.push_back(std::string("no-") + o.longopt);
  return names;
}

bool takes_argument_p(const cmdline_option &o) {
  return o.kind == OPT_KIND_VALUE || (o.kind != OPT_KIND_BOOLEAN && o.argtype == required_argument);
}

// The setting an entry writes: its command, or the one its kind is wired to.
const char *setting_of(const cmdline_option &o) {
  if (o.command) return o.command;
  switch (o.kind) {
    case OPT_KIND_APPEND_LOG:
      return "logfile";
    case OPT_KIND_CLOBBER:
      return "noclobber";
    case OPT_KIND_PARENT:
      return "noparent";
    case OPT_KIND_KEEP_LISTING:
      return "removelisting";
    default:
      return nullptr;
  }
}

int long_options_list() {
  for (const cmdline_option &o : option_data) {
    std::vector<std::string> names = long_names(o);
    for (size_t i = 0; i < names.size(); i++) printf("%s--%s", i ? " " : "", names[i].c_str());
    printf("\n");
  }
  return 0;
}

// ---- Bash completion

// Values offered after "=" for the settings that take one of a fixed set. Each candidate is
// checked against its setting: a refused one stops the build, except in a set that also names
// values a build may not have (the newest TLS versions), where it is left out.
struct value_set {
  const char *option;
  bool comma_list;  // several values separated by commas
  std::vector<const char *> candidates;
  bool drop_refused = false;  // a refused candidate is left out rather than stopping the build
};

const value_set value_sets[] = {
    {"progress",
     false,
     {"bar", "bar:force", "bar:noscroll", "bar:force:noscroll", "dot", "dot:default", "dot:binary",
      "dot:mega", "dot:giga"}},
    {"dot-style", false, {"default", "binary", "mega", "giga"}},
    {"restrict-file-names",
     true,
     {"unix", "windows", "lowercase", "uppercase", "nocontrol", "ascii"}},
    {"secure-protocol",
     false,
     {"auto", "SSLv2", "SSLv3", "TLSv1", "TLSv1_1", "TLSv1_2", "TLSv1_3", "PFS"},
     true},
    {"regex-type", false, {"posix", "pcre"}},
    {"prefer-family", false, {"IPv4", "IPv6", "none"}},
    {"certificate-type", false, {"PEM", "DER"}},
    {"private-key-type", false, {"PEM", "DER"}},
    {"report-speed", false, {"bits"}},
};

const cmdline_option *option_named(std::string_view name) {
  for (const cmdline_option &o : option_data)
    if (name == o.longopt) return &o;
  return nullptr;
}

// Whether the option's setting accepts `value`, its refusal message kept off the build log.
bool accepted_p(const cmdline_option &o, const char *value) {
  fflush(stderr);
  int saved = dup(2);
  int null = open("/dev/null", O_WRONLY);
  if (saved < 0 || null < 0) abort();
  dup2(null, 2);
  close(null);
  defaults();
  bool ok = setval_internal(command_by_name(o.command), o.longopt, value);
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return ok;
}

std::vector<std::string> accepted_values(const value_set &set) {
  const cmdline_option *o = option_named(set.option);
  if (!o || !o->command) {
    fprintf(stderr, "pelmo_tables: no option --%s with a setting\n", set.option);
    exit(1);
  }
  std::vector<std::string> values;
  for (const char *candidate : set.candidates) {
    if (accepted_p(*o, candidate)) {
      values.push_back(candidate);
    } else if (!set.drop_refused) {
      fprintf(stderr, "pelmo_tables: --%s refuses %s\n", set.option, candidate);
      exit(1);
    }
  }
  return values;
}

const char completion_head[] =
    R"(# Bash completion for pelmo: its long options, and the values of the settings that take one
# of a fixed set. Generated when pelmo was built, from its option table; do not edit.

_pelmo_options='@OPTIONS@'
_pelmo_separate='@SEPARATE@'

# The values offered for option $1 (without its dashes); "list" first when they combine
# with commas. Nothing for options whose value is free (files are offered then).
_pelmo_values()
{
    case $1 in
@VALUES@    esac
}

_pelmo()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}
    # The word being completed as typed: bash splits "--progress=bar:f" at "=" and ":" (its
    # word breaks), so it is read from the line, and replies are cut back to the part that
    # bash replaces.
    local line=${COMP_LINE:0:COMP_POINT}
    local word=${line##*[[:space:]]}
    local cut=$(( ${#word} - ${#cur} ))
    (( cut < 0 )) && cut=0
    local option= value= prefix= values= list=
    if [[ $word == --*=* ]]; then
        option=${word%%=*}
        option=${option#--}
        value=${word#*=}
        prefix=--$option=
    elif [[ $word != -* && $prev == --* && " $_pelmo_separate " == *" ${prev#--} "* ]]; then
        option=${prev#--}
        value=$word
    fi
    COMPREPLY=()
    if [[ -n $option ]]; then
        values=$(_pelmo_values "$option")
        if [[ $values == list\ * ]]; then
            values=${values#list }
            # Complete the last word of a comma-separated list.
            if [[ $value == *,* ]]; then
                prefix=$prefix${value%,*},
                value=${value##*,}
            fi
        fi
        local candidate
        if [[ -n $values ]]; then
            for candidate in $(compgen -W "$values" -- "$value"); do
                COMPREPLY+=("$prefix$candidate")
            done
        else
            compopt -o filenames 2>/dev/null
            while IFS= read -r candidate; do
                COMPREPLY+=("$prefix$candidate")
            done < <(compgen -f -- "$value")
        fi
    elif [[ $word == -* ]]; then
        COMPREPLY=($(compgen -W "$_pelmo_options" -- "$word"))
        if (( ${#COMPREPLY[@]} == 1 )) && [[ ${COMPREPLY[0]} == *= ]]; then
            compopt -o nospace 2>/dev/null
        fi
    else
        compopt -o filenames 2>/dev/null
        while IFS= read -r candidate; do
            COMPREPLY+=("$candidate")
        done < <(compgen -f -- "$word")
        return
    fi
    local i
    for i in "${!COMPREPLY[@]}"; do
        COMPREPLY[i]=${COMPREPLY[i]:cut}
    done
}
complete -F _pelmo pelmo
)";

void replace(std::string &text, std::string_view placeholder, const std::string &with) {
  size_t at = text.find(placeholder);
  if (at == std::string::npos) abort();
  text.replace(at, placeholder.size(), with);
}

int completion() {
  std::string options, separate;
  for (const cmdline_option &o : option_data) {
    // The letter group is written -nLETTERS; "--no=" would only crowd the "--no-" forms.
    if (o.kind == OPT_KIND_NO_LETTERS) continue;
    for (const std::string &name : long_names(o)) {
      bool argument = takes_argument_p(o) && name == o.longopt;
      options += (options.empty() ? "--" : " --") + name + (argument ? "=" : "");
      if (argument) separate += (separate.empty() ? "" : " ") + name;
    }
  }
  std::string values;
  for (const value_set &set : value_sets) {
    std::string words = set.comma_list ? "list" : "";
    for (const std::string &value : accepted_values(set))
      words += (words.empty() ? "" : " ") + value;
    values += std::string("        ") + set.option + ") echo '" + words + "' ;;\n";
  }
  std::string script = completion_head;
  replace(script, "@OPTIONS@", options);
  replace(script, "@SEPARATE@", separate);
  replace(script, "@VALUES@", values);
  return fputs(script.c_str(), stdout) == EOF ? 1 : 0;
}

// ---- The sample startup file

const char pelmorc_head[] = R"(# Sample system startup file for pelmo, installed as @PATH@.
#
# pelmo reads this file first (or the file that $SYSTEM_PELMORC names, when it exists), then
# the user's file ($PELMORC, else ~/.pelmorc), then --execute commands and the command-line
# options, each overriding what came before. --no-config reads no startup file, --config=FILE
# reads FILE in their place.
#
# Every setting is listed below, commented out, with its default value. To change one, remove
# the "#" in front of it and edit the value. A line reads "name = value": the name ignores
# case, "-" and "_" (no_clobber and NoClobber are noclobber); the value runs to the end of the
# line and is taken literally, without quotes or escapes. A "#" begins a comment only at the
# start of a line. A setting shown with nothing after "=" has no value by default: give it
# one when you uncomment it. The line above a setting names the options that set it too.
# "~/" at the start of a file or directory name stands for the home directory.
#
# Generated when pelmo was built, from its table of settings.
)";

// Where two entries share a letter, the later one owns it.
bool owns_letter_p(const cmdline_option &o) {
  if (!o.letter) return false;
  for (const cmdline_option *later = &o + 1; later != std::end(option_data); later++)
    if (later->letter == o.letter) return false;
  return true;
}

// "-t, --tries": the entries that set `command`.
std::string options_setting(const char *command) {
  std::string text;
  for (const cmdline_option &o : option_data) {
    const char *setting = setting_of(o);
    if (!setting || strcmp(setting, command) != 0) continue;
    if (!text.empty()) text += ", ";
    if (owns_letter_p(o)) text += std::string("-") + o.letter + ", ";
    text += std::string("--") + o.longopt;
  }
  return text;
}

int pelmorc() {
  // The no_proxy variable seeds a setting; the sample shows the built-in defaults only.
  unsetenv("no_proxy");
  defaults();
  std::string text = pelmorc_head;
  replace(text, "@PATH@", system_pelmorc);
  for (int i = 0; i < command_table_size(); i++) {
    const char *name = command_table_name(i);
    std::string options = options_setting(name);
    text += "\n";
    if (!options.empty()) text += "# " + options + "\n";
    std::optional<std::string> value = command_value_text(i);
    text += std::string("#") + name + " =" + (value ? " " + *value : "") + "\n";
  }
  return fputs(text.c_str(), stdout) == EOF ? 1 : 0;
}

}  // namespace

// With an output path, the text goes to a temporary file renamed into place once complete, so
// that a failed run leaves no half-written file for the build to take as up to date.
int main(int argc, char **argv) {
  std::string_view what = argc >= 2 ? argv[1] : "";
  std::string output = argc == 3 ? argv[2] : "";
  std::string temporary = output + ".tmp";
  if (argc > 3 || (!output.empty() && !freopen(temporary.c_str(), "w", stdout))) {
    fprintf(stderr, "usage: %s long-options|completion|pelmorc [OUTPUT]\n", argv[0]);
    return 2;
  }
  int status = 2;
  if (what == "long-options")
    status = long_options_list();
  else if (what == "completion")
    status = completion();
  else if (what == "pelmorc")
    status = pelmorc();
  else
    fprintf(stderr, "usage: %s long-options|completion|pelmorc [OUTPUT]\n", argv[0]);
  if (fflush(stdout) == EOF || ferror(stdout)) status = 1;
  if (!output.empty()) {
    if (fclose(stdout) == EOF) status = 1;
    if (status == 0 && rename(temporary.c_str(), output.c_str()) != 0) status = 1;
    if (status != 0) unlink(temporary.c_str());
  }
  return status;
}
