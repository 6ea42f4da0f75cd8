# fish completion for ticktrack: the command words, and the recorded names
# where a name is expected.

# The names recorded in the data file, decoded from its fixed layout (one
# '  "name": "timestamp",' member a line); none when the file is missing or
# not in that layout.
function __ticktrack_names
    set -l home (getent passwd (id -u) 2>/dev/null | cut -d: -f6)
    test -n "$home"; or set home $HOME
    set -l file $home/.config/.stopwatches
    test -r $file; or return 0
    string match -r -g '^  "((?:[^"\\\\]|\\\\.)*)": "[^"\\\\]*",?$' <$file | string unescape
end

function __ticktrack_wants_name
    set -l words (commandline -opc)
    test (count $words) -eq 1; and return 0
    test (count $words) -eq 2; and contains -- $words[2] -c clear --clear
end

complete -c ticktrack -f
complete -c ticktrack -n 'test (count (commandline -opc)) -eq 1' -a '-h -c -t help clear timer --help --clear --timer'
complete -c ticktrack -n __ticktrack_wants_name -a '(__ticktrack_names)'
