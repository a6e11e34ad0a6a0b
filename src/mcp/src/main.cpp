// zentho-mcp: the MCP server over standard input and output.
int main() { return 0; }
