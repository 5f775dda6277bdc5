/* Lines of sums, each with an optional mark before its newline. A line with
   a syntax error is skipped up to its newline by the error rule, and parsing
   goes on with the next line. The empty mark is an empty rule in the middle
   of the input. */
/* const-tokens: EOF PLUS NEWLINE MARK */
/* block-tokens: NUM */
%token NUM PLUS NEWLINE MARK
%start top
%%
top: lines ;
lines: /* empty */
     | lines line
     ;
line: expr mark NEWLINE
    | error NEWLINE
    ;
mark: /* empty */
    | MARK
    ;
expr: NUM
    | expr PLUS NUM
    ;
%%
