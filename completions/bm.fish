# fish completion for bm: the command words, the global options (accepted anywhere), the
# flags of `search` and the word `status` right after `search`. Free text (parse TEXT,
# lookup HANDLE, flag values, report ids) is left to the user; no file names are offered.

# Prints where the cursor stands, reading the words before it the way bm does: "top" (no
# command yet), "value" (an option's value or after "--"), "bare" (login or whoami), "text"
# (parse or lookup), "search-first" (right after search), "search" or "status".
function __bm_position
    set -l search_names input name username phone location state country gender language \
        work interests life brand info text report-id
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l words
    set -l value_next 0
    for token in $tokens
        if test $value_next = 1
            set value_next 0
            continue
        end
        switch $token
            case --
                echo value
                return
            case --json --help -h '--timeout=*'
            case --timeout
                set value_next 1
            case '*'
                # In search (not search status), -name, --name and the other search flags
                # take the next word as their value, whatever it looks like.
                set -l name (string replace -r -- '^-+' '' $token)
                if test "$words[1]" = search -a "$words[2]" != status
                    and string match -q -- '-*' $token
                    and contains -- $name $search_names
                    set value_next 1
                end
                set -a words $token
        end
    end
    if test $value_next = 1
        echo value
    else if test (count $words) -eq 0
        echo top
    else
        switch $words[1]
            case login whoami
                echo bare
            case parse lookup
                echo text
            case search
                if test "$words[2]" = status
                    echo status
                else if test (count $words) -eq 1
                    echo search-first
                else
                    echo search
                end
            case '*'
                echo value
        end
    end
end

function __bm_at
    contains -- (__bm_position) $argv
end

complete -c bm -f

complete -c bm -n '__bm_at top' -a login -d 'Sign in through the browser; no search or purchase'
complete -c bm -n '__bm_at top' -a whoami -d 'Account, subscription, canSearch and report credits'
complete -c bm -n '__bm_at top' -a parse -d 'Parse and clarify only; does not search'
complete -c bm -n '__bm_at top' -a lookup -d 'Check a known handle; existence is not identity'
complete -c bm -n '__bm_at top' -a search -d 'NEW search (spends quota), refinement or status'
complete -c bm -n '__bm_at search-first' -a status -d 'Hosted report status; no purchase'

set -l anywhere 'top bare search-first search status'
complete -c bm -n "__bm_at $anywhere" -l json -d 'One JSON envelope on standard output'
complete -c bm -n "__bm_at $anywhere" -l timeout -x -d 'Time limit (default 150s, at most 10m)'
complete -c bm -n "__bm_at $anywhere" -s h -l help -d 'Print the usage text'

complete -c bm -n '__bm_at search-first search' -l input -x -d 'Whole search_people argument object (JSON)'
for field in name username phone location state country gender language work interests life \
        brand info text
    complete -c bm -n '__bm_at search-first search' -l $field -x -d 'Search field ("" clears it)'
end
complete -c bm -n '__bm_at search-first search' -l report-id -x -d 'Refine this search instead of a NEW one'
