/* A right-recursive list: every item stays on the stack until the end of
   input, so the stacks grow with the input. */
/* const-tokens: EOF ITEM */
%token ITEM
%start top
%%
top: list ;
list: /* empty */
    | ITEM list
    ;
%%
