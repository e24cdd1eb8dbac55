// A branch past the end of the code.
s_branch 100
s_endpgm
