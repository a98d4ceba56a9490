Write-Output "placeholder"
