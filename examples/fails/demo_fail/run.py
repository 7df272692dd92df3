def run(**kwargs):
    raise ValueError("The input sheet 'invoices.xlsx' has no column 'amount'")
