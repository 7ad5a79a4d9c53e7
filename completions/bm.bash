# bash completion for bm                                        -*- shell-script -*-
#
# Completes the command words, the global options (accepted anywhere), the flags of `search`
# and the word `status` right after `search`. Free text (parse TEXT, lookup HANDLE, flag
# values, report ids) is left to the user: nothing is offered there, not even file names.

_bm() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="login whoami parse lookup search"
  local options="--json --timeout --help"
  local -a search_names=(input name username phone location state country gender language
    work interests life brand info text report-id)
  local search_flags="${search_names[*]/#/--}"
  COMPREPLY=()

  # Walk the words before the cursor the way bm reads them: skip option values, collect
  # the rest. bash splits "--timeout=30s" into "--timeout" "=" "30s"; a "=" after an
  # option joins the value to it.
  local -a words=()
  local i=1 word name value_next=0 ended=0
  while ((i < COMP_CWORD)); do
    word=${COMP_WORDS[i]}
    i=$((i + 1))
    if ((value_next)); then
      value_next=0
      continue
    fi
    if ((ended)); then
      words+=("$word")
      continue
    fi
    if [[ $word == -* && ${COMP_WORDS[i]-} == "=" ]]; then
      # --flag=value: skip "=" and the value (unless the value is being typed).
      i=$((i + 1))
      value_next=1
      continue
    fi
    case $word in
      --) ended=1 ;;
      --json | --help | -h) ;;
      --timeout) value_next=1 ;;
      *)
        # In search (not search status), -name, --name and the other search flags take the
        # next word as their value, whatever it looks like.
        name=${word#"${word%%[!-]*}"}
        if [[ ${words[0]-} == search && ${words[1]-} != status && $word == -* ]] &&
          [[ " ${search_names[*]} " == *" $name "* ]]; then
          value_next=1
        fi
        words+=("$word")
        ;;
    esac
  done
  # The cursor is on a value (after --timeout, a search flag, or "=") or after "--".
  if ((value_next || ended)) || [[ $cur == "=" ]]; then
    return 0
  fi

  case ${words[0]-} in
    "")
      if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      fi
      ;;
    login | whoami)
      [[ $cur == -* && ${#words[@]} -eq 1 ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
      ;;
    search)
      if [[ ${words[1]-} == status ]]; then
        [[ $cur == -* ]] && COMPREPLY=($(compgen -W "$options" -- "$cur"))
      elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$search_flags $options" -- "$cur"))
      elif ((${#words[@]} == 1)); then
        COMPREPLY=($(compgen -W "status" -- "$cur"))
      fi
      ;;
  esac
  # parse TEXT and lookup HANDLE are free text: nothing to offer.
  return 0
}

complete -F _bm bm
