/*
 * Builds a bash completion script as one string from the commands and option specs passed in. The
 * script first works out the current word, the one before it and the command, then completes an
 * option's value if the previous word takes one. Otherwise it looks up the command's options and
 * kind of words, and offers options, command names or words. compgen_for writes the completing
 * line for both values and words.
 */
#include "cli/completion.h"

#include <set>

namespace {

// The compgen that completes a kind of value or word from $cur.
std::string compgen_for(value_kind kind, const std::vector<std::string>& words)
{
    switch (kind) {
    case value_kind::file: return "compopt -o filenames; COMPREPLY=($(compgen -f -- \"$cur\"))";
    case value_kind::dir: return "compopt -o filenames; COMPREPLY=($(compgen -d -- \"$cur\"))";
    // Saved runs, and the directories on the way to them.
    case value_kind::record:
        // -X with ! drops the names that do not match *.json; the second compgen adds the
        // directories back.
        return "compopt -o filenames; COMPREPLY=($(compgen -f -X '!*.json' -- \"$cur\") $(compgen -d -- \"$cur\"))";
    case value_kind::host: return "COMPREPLY=($(compgen -A hostname -- \"$cur\"))";
    case value_kind::word: {
        std::string list;
        bool open_ended = false; // a word that asks for more after it: no space
        for (const std::string& w : words) {
            list += (list.empty() ? "" : " ") + w;
            open_ended = open_ended || (!w.empty() && w.back() == '=');
        }
        // The list stands between single quotes in the script, so no word may contain one. A
        // single word ending in = turns the trailing space off for the whole list.
        return std::string(open_ended ? "compopt -o nospace; " : "") + "COMPREPLY=($(compgen -W '" + list
            + "' -- \"$cur\"))";
    }
    case value_kind::text: break;
    }
    return "COMPREPLY=()";
}

// The kind's name in the script.
std::string kind_name(value_kind kind)
{
    // These names are both assigned to words in the script and matched by its last case, so the
    // two uses must agree; text falls to the default arm there.
    switch (kind) {
    case value_kind::file: return "file";
    case value_kind::dir: return "dir";
    case value_kind::record: return "record";
    case value_kind::host: return "host";
    case value_kind::word: return "word";
    case value_kind::text: break;
    }
    return "text";
}

} // namespace

std::string bash_completion(const std::vector<completed_command>& commands, std::span<const option_spec> options)
{
    // For "--save=di" cur is di and prev is =, so prev is taken from two words back, --save. For
    // "--save=" cur is the = itself and is emptied, prev being right already. The command is set
    // only once the cursor is past the first word, so a half-typed one is not looked up.
    std::string script = "# bash completion for pipebench, made by `pipebench completion` from its tables of\n"
                         "# commands and options.\n"
                         "_pipebench()\n"
                         "{\n"
                         "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command=\n"
                         "    # --option=value: bash has split the word at the =.\n"
                         "    if [ \"$cur\" = = ]; then\n"
                         "        cur=\n"
                         "    elif [ \"$prev\" = = ] && [ \"$COMP_CWORD\" -ge 2 ]; then\n"
                         "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
                         "    fi\n"
                         "    [ \"$COMP_CWORD\" -gt 1 ] && command=${COMP_WORDS[1]}\n";

    // The values: each option that takes one, by the kind of its first entry.
    script += "    case $prev in\n";
    std::set<std::string> told;
    for (const option_spec& o : options) {
        // The name is recorded only for an entry with a value, so a flag entry of the same name
        // does not hide a later one that takes a value.
        if (o.value.empty() || !told.insert(o.name).second)
            continue;
        script += "    " + o.name + ") " + compgen_for(o.kind, o.words ? o.words() : std::vector<std::string>{})
            + "; return ;;\n";
    }
    script += "    esac\n";

    // Each command's options, and the kind of its own words.
    std::string command_words;
    // Held back until the other commands are written: its pattern is *, and bash takes the first
    // arm that matches.
    std::string run_case;
    std::set<value_kind> kinds;
    script += "    local options words=text\n    case $command in\n";
    for (const completed_command& c : commands) {
        std::string names;
        for (const option_spec& o : options)
            if ((o.commands & c.bit) && (!o.help.empty() || o.commands == FOR_ALL) && o.name.rfind("--", 0) == 0)
                names += (names.empty() ? "" : " ") + o.name;
        kinds.insert(c.words);
        const std::string body = "options='" + names + "'; words=" + kind_name(c.words) + " ;;\n";
        if (c.word.empty()) {
            run_case = "    *) command=; " + body;
            continue;
        }
        command_words += (command_words.empty() ? "" : " ") + c.word;
        script += "    " + c.word + ") " + body;
    }
    script += run_case + "    esac\n";
    // Options are tested first, so they are offered in the first position too, where the run's
    // apply.
    script += "    if [[ $cur == -* ]]; then\n"
              "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
              "    elif [ \"$COMP_CWORD\" -eq 1 ]; then\n"
              "        COMPREPLY=($(compgen -W '"
        + command_words + "' -- \"$cur\"))\n"
        + "    else\n"
          "        case $words in\n";
    // The set gives one arm for each kind in use, and text is left to the default arm, which
    // offers nothing.
    for (const value_kind k : kinds)
        if (k != value_kind::text)
            script += "        " + kind_name(k) + ") " + compgen_for(k, {}) + " ;;\n";
    script += "        *) COMPREPLY=() ;;\n"
              "        esac\n"
              "    fi\n"
              "}\n"
              "complete -F _pipebench pipebench\n";
    return script;
}
