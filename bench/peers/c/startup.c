/* startup: the empty program, which measures start-up and exit alone. */
int main(void)
{
  return 0;
}
