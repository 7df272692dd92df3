def run():
    return "Draft the report"
